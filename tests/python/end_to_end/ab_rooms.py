"""AB media rooms for the end-to-end flows: create inputs, compiled rooms and a synthetic
publisher and advertiser with a planted, hand-computable answer.

The publisher has N_USERS users "u0000"... each with one e-mail matching id. The advertiser's
audience "buyers" holds the e-mails of users 0 to 399 (BUYERS) and sixty e-mails that match
no user; "browsers" holds users 380 to 899. Segments: a buyer carries "sport" unless its
index is a multiple of 10, and every user also carries "news" when its index is even, else
"weather". Demographics: age band by index modulo 3, gender by index modulo 2. Users 900 to
1299 look like buyers (they carry "sport" the same way) but are in no audience: a lookalike of
"buyers" must rank those with "sport" first among the users who are no buyers. The audiences
hold far more users than the minimum audience size, so their figures are always shown; the
buyers who browse hold 20 users, seven of the first age band, far fewer."""
import base64
import json
from typing import Dict, List

N_USERS = 1600
BUYERS = range(0, 400)
BROWSERS = range(380, 900)
LOOKALIKES = range(900, 1300)
UNMATCHED_BUYERS = 60
AGES = ("18-24", "25-34", "35-44")
GENDERS = ("f", "m")

_ENCLAVE = base64.b64encode(b"\x00").decode()


def user(i: int) -> str:
    return f"u{i:04d}"


def email(i: int) -> str:
    return f"person{i:04d}@mail.example"


def has_sport(i: int) -> bool:
    return (i in BUYERS or i in LOOKALIKES) and i % 10 != 0


def topic(i: int) -> str:
    """Every user's second segment, so every user is a relevant user."""
    return "news" if i % 2 == 0 else "weather"


def age(i: int) -> str:
    return AGES[i % 3]


def gender(i: int) -> str:
    return GENDERS[i % 2]


def _csv(rows) -> bytes:
    return "".join(",".join(row) + "\n" for row in rows).encode()


def datasets() -> Dict[str, bytes]:
    """The five datasets as uploaded, CSV without header rows. The one embedding value of a
    user (scope "web") is 1 for a user who follows sport and 0 otherwise: it carries the
    same signal as the segment, so the planted answer stays the same."""
    users = range(N_USERS)
    audiences = ([(email(i), "buyers") for i in BUYERS]
                 + [(f"nobody{i}@mail.example", "buyers") for i in range(UNMATCHED_BUYERS)]
                 + [(email(i), "browsers") for i in BROWSERS])
    segments = [(user(i), "sport") for i in users if has_sport(i)] + [(user(i), topic(i)) for i in users]
    return {
        "matching": _csv((user(i), email(i)) for i in users),
        "audiences": _csv(audiences),
        "segments": _csv(segments),
        "demographics": _csv((user(i), age(i), gender(i)) for i in users),
        "embeddings": _csv((user(i), "web", "1.0" if has_sport(i) else "0.0") for i in users),
    }


def create_input(version: int, **switches) -> str:
    """The create input of an AB media room of compute `version` with every analysis on."""
    record = {
        "id": "room-e2e", "name": "AB end to end", "mainPublisherEmail": "pub@x.io", "mainAdvertiserEmail": "adv@x.io",
        "publisherEmails": ["pub@x.io"], "advertiserEmails": ["adv@x.io"], "observerEmails": [],
        "agencyEmails": ["agency@x.io"], "authenticationRootCertificatePem": "-----BEGIN CERTIFICATE-----\n",
        "driverEnclaveSpecification": {"id": "driver", "attestationProtoBase64": _ENCLAVE, "workerProtocol": 1},
        "pythonEnclaveSpecification": {"id": "python", "attestationProtoBase64": _ENCLAVE, "workerProtocol": 2},
        "matchingIdFormat": "EMAIL", "enableDebugMode": False, "enableInsights": True,
        "enableLookalikeAudiences": True, "enableRemarketing": True, "enableDataPartner": False,
        "enableHideAbsoluteValuesFromInsights": False, "enableRuleBasedAudiences": True,
        "modelEvaluation": {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE"]},
    }
    record.update(switches)
    return json.dumps({f"v{version}": record})


def audiences_json(audiences: List[dict]) -> bytes:
    """The room's stored audiences ("audiences.json"), each published."""
    stored = [dict(a, mutable={"name": a["id"], "status": "published"}) for a in audiences]
    return json.dumps({"version": "v1", "audiences": stored}).encode()
