        with tarfile.open(f"{ROOT}/input/kx_media_dcr.tar.gz") as _archive:
            _options = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
            _unpack_whole(_archive, PACKAGE_DIR, _package_members(_archive), **_options)
        sys.path.append(PACKAGE_DIR)
