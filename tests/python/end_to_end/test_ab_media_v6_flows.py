"""AB media compute v6 end to end (the package revision of rooms v4 to v6, the scripts of
rooms v2 to v6): the flows of ab_flows."""
from ab_flows import *  # noqa: F401,F403 - the shared flow tests
from ab_flows import room_fixture

room = room_fixture(6)
