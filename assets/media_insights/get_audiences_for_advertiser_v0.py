"""The advertiser's view of the activated audiences.

Every retargeting audience that can be activated is listed, unpublished by default,
next to what the advertiser uploaded. Input and output format:
{"advertiser_manifest_hash": "...",
 "activated_audiences": [{"audience_type": "shoes", "activation_type": "retarget", "is_published": true},
                         {"audience_type": "hats", "activation_type": "lookalike", "reach": 10, "is_published": false}]}
"""
import json
import os

ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
AVAILABLE_AUDIENCES_PATH = ROOT + "/input/compute_available_audiences/available_audiences.json"
ACTIVATED_AUDIENCES_PATH = ROOT + "/input/activated_audiences.json"
OUTPUT_PATH = ROOT + "/output/activated_audiences.json"


def default_entry(audience_type):
    return {"audience_type": audience_type, "activation_type": "retarget", "is_published": False}


def main():
    with open(AVAILABLE_AUDIENCES_PATH) as available_file:
        available = json.load(available_file)["available_audiences"]
    retarget_types = {entry["audience_type"] for entry in available if entry["activation_type"] == "retarget"}
    manifest_hash = None
    entries = []
    if os.path.isfile(ACTIVATED_AUDIENCES_PATH) and os.path.getsize(ACTIVATED_AUDIENCES_PATH) > 0:
        with open(ACTIVATED_AUDIENCES_PATH) as activated_file:
            activated = json.load(activated_file)
        manifest_hash = activated.get("advertiser_manifest_hash")
        entries = list(activated.get("activated_audiences", []))
        for entry in entries:
            if entry.get("activation_type") == "retarget":
                # An uploaded entry replaces the default of its type; a type that is not
                # available (or named twice) has no default to replace.
                retarget_types.discard(entry.get("audience_type"))
    entries += [default_entry(audience_type) for audience_type in sorted(retarget_types)]
    with open(OUTPUT_PATH, "w") as output_file:
        json.dump({"advertiser_manifest_hash": manifest_hash, "activated_audiences": entries}, output_file)


if __name__ == "__main__":
    main()
