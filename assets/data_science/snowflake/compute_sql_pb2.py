# Protocol buffer module for compute_sql.proto (package compute_sql, proto3), in the form
# the protocol buffer compiler generates. Its descriptor is registered in a pool of its own:
# the worker's default pool may already hold a file named compute_sql.proto.
from google.protobuf import descriptor_pool as _descriptor_pool
from google.protobuf.internal import builder as _builder

_POOL = _descriptor_pool.DescriptorPool()

DESCRIPTOR = _POOL.AddSerializedFile(
    b'\n\x11compute_sql.proto\x12\x0bcompute_sql"\xa3\x01\n\x16SqlWorkerCo'
    b'nfiguration\x12:\n\nvalidation\x18\x01 \x01(\x0b2$.compute_sql.Va'
    b'lidationConfigurationH\x00\x12<\n\x0bcomputation\x18\x02 \x01(\x0b2%.c'
    b'ompute_sql.ComputationConfigurationH\x00B\x0f\n\rconfigu'
    b'ration"H\n\x17ValidationConfiguration\x12-\n\x0btableSchema'
    b'\x18\x01 \x01(\x0b2\x18.compute_sql.TableSchema"=\n\x0bTableSchema\x12'
    b'.\n\x0cnamedColumns\x18\x01 \x03(\x0b2\x18.compute_sql.NamedColumn"'
    b'V\n\x0bNamedColumn\x12\x11\n\x04name\x18\x01 \x01(\tH\x00\x88\x01\x01\x12+\n\ncolumnType\x18'
    b'\x02 \x01(\x0b2\x17.compute_sql.ColumnTypeB\x07\n\x05_name"Q\n\nColum'
    b'nType\x121\n\rprimitiveType\x18\x01 \x01(\x0e2\x1a.compute_sql.Primi'
    b'tiveType\x12\x10\n\x08nullable\x18\x02 \x01(\x08";\n\x16TableDependencyMap'
    b'ping\x12\r\n\x05table\x18\x01 \x01(\t\x12\x12\n\ndependency\x18\x02 \x01(\t"\xdb\x01\n\x18Comp'
    b'utationConfiguration\x12\x14\n\x0csqlStatement\x18\x01 \x01(\t\x125\n\x0fpr'
    b'ivacySettings\x18\x02 \x01(\x0b2\x1c.compute_sql.PrivacySetting'
    b's\x12,\n\x0bconstraints\x18\x03 \x03(\x0b2\x17.compute_sql.Constraint\x12'
    b'D\n\x17tableDependencyMappings\x18\x04 \x03(\x0b2#.compute_sql.T'
    b'ableDependencyMapping"2\n\x0fPrivacySettings\x12\x1f\n\x17minA'
    b'ggregationGroupSize\x18\x01 \x01(\x03"!\n\nConstraint\x12\x13\n\x0bdescr'
    b'iption\x18\x01 \x01(\t*3\n\rPrimitiveType\x12\t\n\x05INT64\x10\x00\x12\n\n\x06STRI'
    b'NG\x10\x01\x12\x0b\n\x07FLOAT64\x10\x02b\x06proto3'
)

_globals = globals()
_builder.BuildMessageAndEnumDescriptors(DESCRIPTOR, _globals)
_builder.BuildTopDescriptorsAndMessages(DESCRIPTOR, "compute_sql_pb2", _globals)
