"""Stand-in of the Snowflake connector for the import script's tests: no network.

STAND_IN_SNOWFLAKE names a JSON file describing the account:
  {"credentials": {"user": .., "password": .., "account": ..},
   "stages": {"STAGE": [["stage/path/file", "content"], ...]},
   "tables": {"TABLE": [[name, type, kind, "Y"|"N"], ...]},
   "skip_download": bool, "fail_with_echo": bool, "paced_download": bool}
Every call is appended to STAND_IN_SNOWFLAKE_LOG as a JSON line.
"""
import json
import os
import re
import time


class Error(Exception):
    pass


class ProgrammingError(Error):
    pass


def _log(entry):
    with open(os.environ["STAND_IN_SNOWFLAKE_LOG"], "a") as handle:
        handle.write(json.dumps(entry) + "\n")


def _account():
    with open(os.environ["STAND_IN_SNOWFLAKE"]) as handle:
        return json.load(handle)


class Cursor:
    def __init__(self, account):
        self._account = account
        self._rows = []

    def execute(self, statement):
        _log({"execute": statement})
        if self._account.get("fail_with_echo"):
            # Real connector errors may quote what was sent, the login included.
            raise ProgrammingError(f"statement failed for {self._account['credentials']}")
        if statement.startswith("LIST @"):
            stage = statement[len("LIST @"):]
            self._rows = [(path, len(content), "md5", "date") for path, content in self._account["stages"][stage]]
        elif statement.startswith("GET "):
            match = re.fullmatch(r"GET '@([^']*)' 'file://([^']*)'", statement)
            if not match:
                raise ProgrammingError("GET not understood")
            path, target = match.groups()
            for stage_files in self._account["stages"].values():
                for staged, content in stage_files:
                    if staged == path and not self._account.get("skip_download"):
                        with open(os.path.join(target, os.path.basename(staged)), "w") as handle:
                            # "paced_download": written in pieces a moment apart, as a download
                            # over the network arrives, so that runs beside each other overlap.
                            pieces = 8 if self._account.get("paced_download") else 1
                            step = -(-len(content) // pieces) or 1
                            for start in range(0, len(content), step):
                                handle.write(content[start:start + step])
                                handle.flush()
                                if pieces > 1:
                                    time.sleep(0.01)
            self._rows = []
        elif statement.startswith("DESCRIBE TABLE "):
            self._rows = [tuple(row) for row in self._account["tables"][statement[len("DESCRIBE TABLE "):]]]
        else:
            raise ProgrammingError("statement not understood")

    def fetchall(self):
        return list(self._rows)

    def close(self):
        _log({"close": "cursor"})


class Connection:
    def __init__(self, account):
        self._account = account

    def cursor(self):
        return Cursor(self._account)

    def close(self):
        _log({"close": "connection"})


def connect(user, password, account, warehouse, database, schema):
    _log({"connect": {"warehouse": warehouse, "database": database, "schema": schema}})
    described = _account()
    if described["credentials"] != {"user": user, "password": password, "account": account}:
        raise Error(f"Incorrect username or password was specified: {user} / {password}")
    return Connection(described)
