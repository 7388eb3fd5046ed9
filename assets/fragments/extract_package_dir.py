        os.makedirs(PACKAGE_DIR, exist_ok=True)
        with tarfile.open(f"{ROOT}/input/kx_media_dcr.tar.gz") as _archive:
            _options = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
            _archive.extractall(PACKAGE_DIR, members=_package_members(_archive), **_options)
        sys.path.append(PACKAGE_DIR)
