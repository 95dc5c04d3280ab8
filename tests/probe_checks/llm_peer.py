"""The stand-in LLM server shared by the llm_probe checks: started on first
use, stopped with the last class that used it; "{llm}" in a row's
arguments is its URL."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers", "llm"))

from check_probes import ProbeCase  # noqa: E402
from harness import Client, LLMProcess  # noqa: E402

PEER = {}


def peer():
    if "client" not in PEER:
        PEER["proc"] = LLMProcess()
        PEER["client"] = Client(PEER["proc"].port)
    return PEER["client"]


def staged(stdin, rules=(), fault=None):
    """Standard input for a row that first sets the stand-in's script and faults."""
    def prepare():
        c = peer()
        c.reset()
        if rules:
            c.script(*rules)
        if fault:
            c.fault(**fault)
        return stdin
    return prepare


class PeerCase(ProbeCase):
    """An llm_probe class whose rows may talk to the stand-in."""
    probe = "llm_probe"

    def subst(self, text):
        return super().subst(text).replace("{llm}", "http://127.0.0.1:%d" % peer().port)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if "proc" in PEER:
            PEER.pop("client").close()
            PEER.pop("proc").stop()
