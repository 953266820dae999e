"""What the README shows is what qvl does: its JSON examples are valid, the
error example is the document a locked vault gives, and the arguments of the
MCP entries it shows start a server that answers."""
import json
import os
import re

from mcp_support import call, drive, structured
from reveal_setup import Vault

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def indented_json_blocks():
    """Every indented block of the README that starts with "{"."""
    with open(README) as f:
        text = f.read()
    blocks = re.findall(r"(?:^ {4}.*\n)+", text, flags=re.M)
    return [json.loads("".join(l[4:] + "\n" for l in b.splitlines())) for b in blocks if b.lstrip().startswith("{")]


def test_error_example_is_what_a_locked_vault_gives(fake, qvl):
    [error] = [b for b in indented_json_blocks() if "error" in b]
    vault = Vault(fake, qvl, unlocked=False)
    asset = fake.add_asset(vault.team["id"], vault.user["id"], "DB", secret="sealed")
    r = qvl.run("--json", "secret", asset["id"], "--raw")
    assert (r.rc, json.loads(r.out)) == (4, error), r


def test_mcp_entries_start_a_server(fake, qvl):
    entries = [b["mcpServers"]["quorvel"] for b in indented_json_blocks() if "mcpServers" in b]
    assert entries
    Vault(fake, qvl)
    for entry in entries:
        assert entry["args"][0] == "mcp"
        [status] = drive(qvl, [call("qvl_status")], args=entry["args"][1:])["steps"]
        assert structured(status)["loggedIn"] is True, status
