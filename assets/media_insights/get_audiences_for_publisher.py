"""The publisher's view of the activated audiences: only the published ones.

Writes /output/activated_audiences.json:
{"advertiser_manifest_hash": ..., "activated_audiences": [{"audience_type": ..., "activation_type": ...,
 "reach": ... (lookalike only), "is_published": true}]}
"""
import json
import os

ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
ACTIVATED_AUDIENCES_PATH = ROOT + "/input/activated_audiences.json"
OUTPUT_PATH = ROOT + "/output/activated_audiences.json"


def main():
    manifest_hash = None
    published = []
    if os.path.isfile(ACTIVATED_AUDIENCES_PATH) and os.path.getsize(ACTIVATED_AUDIENCES_PATH) > 0:
        with open(ACTIVATED_AUDIENCES_PATH) as activated_file:
            activated = json.load(activated_file)
        manifest_hash = activated.get("advertiser_manifest_hash")
        published = [entry for entry in activated.get("activated_audiences", []) if entry.get("is_published", False) is True]
    with open(OUTPUT_PATH, "w") as output_file:
        json.dump({"advertiser_manifest_hash": manifest_hash, "activated_audiences": published}, output_file)


if __name__ == "__main__":
    main()
