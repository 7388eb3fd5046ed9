"""The strict readers of what participants send and publish, and how a node fails, under the one
name every lineage imports them by. Each concern is a module of its own:

- `regular_files`: what an upload is, the regular files read from themselves (a link, a folder,
  a named pipe, a device or a socket where a file belongs refused);
- `table_rules`: the CSV tables participants publish (the first row of the embeddings, and the one
  grammar of a number in them);
- `parquet_check`: a Parquet upload, checked before an engine reads it;
- `request_reader`: a request document and its fields;
- `limits`: the limits of the work one request or upload may ask for;
- `node_failures`: a node that fails closed, its staged outputs and its safe I/O errors;
- `cores`: the processors a task may use;
- `safe_text`: the texts of a participant shown in an error.

A constant a test or a node changes is changed in the module that reads it, not here.
"""
from .cores import BOOSTING_THREADS, boosting_threads, cpu_count  # noqa: F401
from .error import MediaDcrError  # noqa: F401
from .limits import (MAX_ACTIVATED_LISTS, MAX_ACTIVATION_ENTRIES, MAX_AUDIENCE_TYPES, MAX_COMBINATORS,  # noqa: F401
                     MAX_EMBEDDING_VALUES, MAX_FILTERS, MAX_PARQUET_FILES, MAX_PARQUET_FOOTER_BYTES,
                     MAX_REACHES_PER_TYPE, MAX_REQUEST_CONDITIONS, check_embedding_width, check_limit)
from .node_failures import (CANNOT_OPEN, DRIVER_MEMORY_TOO_LOW, ENGINE_STOPPED, FILE_OPERATION_FAILED,  # noqa: F401
                            IO_FAILED, OUT_OF_MEMORY, WORKING_FOLDERS, Outputs, engine_failure, engine_faults,
                            engine_refusal, fail_closed, io_failure, is_report, publishing_order, staged_node,
                            run_scratch, staged_nodes, temporary_prefix, working_space_failure)
from .parquet_check import (MAX_PARQUET_BYTES, MAX_PARQUET_COLUMNS, MAX_PARQUET_DICTIONARY,  # noqa: F401
                            MAX_PARQUET_PAGE_BYTES, MAX_PARQUET_PAGES, MAX_PARQUET_ROW_GROUPS, MAX_PARQUET_ROWS,
                            PARQUET_BATCH_ROWS, PARQUET_PAGE_VALUES, check_parquet, check_upload, read_upload)
from .request_reader import (MAX_REQUEST_BYTES, MAX_REQUEST_DEPTH, MAX_REQUEST_VALUES, NumberOutOfRange,  # noqa: F401
                             list_field, number_field, object_of, parse_request, read_request, request_number,
                             require, text_field)
from .safe_text import MAX_SAFE_ERROR, MAX_SHOWN_NAME, one_line, shown  # noqa: F401
from .table_rules import (CHECK_THREADS, FIELD_SIZE, ID_PADDING, LINE_PIECE, PIECE_BYTES, PLAIN_NUMBER,  # noqa: F401
                          blank_id, blank_value, check_table, embeddings_first_row, embeddings_width, plain_number,
                          plain_numbers, refuse_irregular, refuse_link, table_rows)
from .regular_files import IrregularFile, open_regular, published_file  # noqa: F401
from .parquet_check import embedding_fault  # noqa: F401 (the data labs' rule of embedding values)
