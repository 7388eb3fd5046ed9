"""Shows the activated-audiences configuration as published, every entry.

Output: /output/activated_audiences.json, {"advertiser_manifest_hash": ...,
"activated_audiences": [...]}; an absent or empty configuration gives
{"advertiser_manifest_hash": null, "activated_audiences": []}.
"""
import json
import os

# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the root to a
# temporary folder laid out like the container.
ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
CONFIG_PATH = f"{ROOT}/input/activated_audiences.json"
OUTPUT_PATH = f"{ROOT}/output/activated_audiences.json"

if __name__ == "__main__":
    with open(OUTPUT_PATH, "w") as output:
        result = {"advertiser_manifest_hash": None, "activated_audiences": []}
        if os.path.exists(CONFIG_PATH) and os.path.getsize(CONFIG_PATH) > 0:
            with open(CONFIG_PATH) as config_file:
                config = json.load(config_file)
            result = {
                "advertiser_manifest_hash": config.get("advertiser_manifest_hash"),
                "activated_audiences": config.get("activated_audiences", []),
            }
        json.dump(result, output)
