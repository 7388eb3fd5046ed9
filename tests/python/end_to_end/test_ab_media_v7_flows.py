"""AB media compute v7 end to end (the newest version): the flows of ab_flows."""
from ab_flows import *  # noqa: F401,F403 - the shared flow tests
from ab_flows import room_fixture

room = room_fixture(7)
