#!/usr/bin/env python3
"""core_probe: the server's records as JSON, their index mappings, and their
small operations. Secrets are sealed under a key store in the class's
temporary directory."""
import json
import unittest

from check_probes import ProbeCase, Row, run_probe, table

EMPTY_DOC = '{"source":{},"ai_insights":{"text":"","embedding":{}},"processed":false}'
DIMS = "embedding's dimension is invalid, we accept [128 256 384 512 768 1024 1536 2048 2560 4096]"


def row(*args, **kwargs):
    return Row(*args, env={"KEYSTORE_PATH": "{tmp}"}, **kwargs)


@table([
    row("empty_document", ["json", "Document"], "{}", out=EMPTY_DOC),
    row("combined_fulltext_dropped", ["json", "Document"], '{"combined_fulltext":"x"}', out=EMPTY_DOC),
    row("unknown_members_ignored", ["json", "Document"], '{"nope":1}', out=EMPTY_DOC),
    row("wrong_member_type", ["json", "Document"], '{"title":1}', code=1,
        re=r"^json: cannot unmarshal number into Go struct field"),
    row("datasource_pipeline_null", ["json", "DataSource"], "{}", re=r'"enrichment_pipeline":null'),
    row("server_info_flags_omitted", ["json", "ServerInfo"], '{"public":false}',
        re=r'^(?!.*"public").*"auth_provider":\{"sso":\{"url":""\}\}.*"store":\{'),
    row("embedding_1000", ["embedding", "1000"], out=DIMS, code=1),
    row("embedding_128", ["embedding", "128"], re=r'^\{"embedding128":\[0\.5(,0\.5){127}\]\}$'),
    row("document_categories", ["document"],
        '{"title":" Report ","category":"A","categories":["x"],"rich_categories":[{"label":"x"},{"label":"Report"}]}',
        json={"all_categories": "A, x, x, Report"}),
    row("deep_research_null", ["deep-research"], "null", re=r'"max_steps":5.*"research_depth":"basic"'
        r'.*"report_format":"markdown".*"external_search":\{"engine":"duckduckgo"\}\}\n<nil>\n$'),
    row("deep_research_depth", ["deep-research"], '{"research_depth":"deep"}',
        re=r"\nresearch_depth must be one of: \[basic comprehensive exhaustive\]\n$"),
    row("deep_research_tavily", ["deep-research"], '{"external_search":{"engine":"tavily"}}',
        re=r'\nexternal_search.api_key is required when engine is "tavily"\n$'),
    row("model_provider_none", ["model-provider", "x"], '{"models":[{"name":"a"}]}', out="null\n<nil>"),
    row("model_provider_later_wins", ["model-provider", "a"],
        '{"models":[{"name":"a"},{"name":"a","type":"embedding","support_reasoning":true}]}',
        out='{"name":"a","type":"embedding","support_reasoning":true}\n'
            'model "a": support_reasoning is only valid for language models'),
    row("usage_unknown_record", ["json", "Nope"], "{}", code=2),
    row("usage_no_operation", [], "", code=2),
])
class CoreProbe(ProbeCase):
    probe = "core_probe"

    def mapping(self, record):
        res = run_probe(self.probe, ["mapping", record], env={"KEYSTORE_PATH": self.tmp}, cwd=self.tmp)
        self.assertEqual(res.returncode, 0, res.stdout)
        return json.loads(res.stdout)["properties"]

    def test_document_mapping(self):
        p = self.mapping("Document")
        vec = p["ai_insights"]["properties"]["embedding"]["properties"]["embedding1024"]
        self.assertEqual(vec["type"], "knn_dense_float_vector")
        self.assertEqual(vec["knn"]["dims"], 1024)
        self.assertEqual(p["title"]["copy_to"], "combined_fulltext")
        self.assertEqual(sorted(p["title"]["fields"]), ["keyword", "pinyin"])
        self.assertEqual(p["title"]["fields"]["pinyin"]["analyzer"], "pinyin_analyzer")
        self.assertEqual(p["payload"], {"type": "object", "enabled": "false"})
        self.assertEqual(p["combined_fulltext"]["analyzer"], "combined_text_analyzer")

    def test_api_key_sealed_and_not_indexed(self):
        res = run_probe(self.probe, ["json", "ModelProvider"], '{"api_key":"sk-1"}',
                        env={"KEYSTORE_PATH": self.tmp}, cwd=self.tmp)
        self.assertEqual(res.returncode, 0, res.stdout)
        sealed = json.loads(res.stdout)["api_key"]
        self.assertTrue(sealed.startswith("aes256gcm:"), sealed)
        # A later process reads it back with the key store's secret.
        back = run_probe(self.probe, ["json", "ModelProvider"], json.dumps({"api_key": sealed}),
                         env={"KEYSTORE_PATH": self.tmp}, cwd=self.tmp)
        self.assertNotIn(b"sk-1", back.stdout)
        self.assertEqual(back.returncode, 0, back.stdout)
        self.assertEqual(self.mapping("ModelProvider")["api_key"], {"type": "keyword", "index": "false"})


if __name__ == "__main__":
    unittest.main()
