        with tarfile.open(f"{ROOT}/input/{PACKAGE}.tar.gz") as _archive:
            _options = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
            _unpack_whole(_archive, f"{ROOT}/tmp", _package_members(_archive), **_options)
        sys.path.append(f"{ROOT}/tmp/{PACKAGE}")
