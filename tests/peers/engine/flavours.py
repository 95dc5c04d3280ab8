"""Engine generations the stand-in can impersonate.

Each flavour fixes the root answer and the REST forms that changed between
engine generations: document types in URLs, the shape of hits.total, error
bodies, template and lifecycle endpoints.
"""

DEFAULT_VERSIONS = {
    "es1": "1.7.6",
    "es2": "2.4.6",
    "es5": "5.6.16",
    "es6": "6.8.23",
    "es7": "7.17.18",
    "es8": "8.11.1",
    "es9": "9.0.0",
    "opensearch1": "1.3.14",
    "opensearch2": "2.11.0",
    "opensearch3": "3.0.0",
    "lorvane1": "1.9.0",
    "lorvane2": "2.0.0",
}

_LUCENE = {
    "es1": "4.10.4", "es2": "5.5.4", "es5": "6.6.1", "es6": "7.7.3",
    "es7": "8.11.1", "es8": "9.8.0", "es9": "10.1.0",
    "opensearch1": "8.10.1", "opensearch2": "9.7.0", "opensearch3": "10.1.0",
    "lorvane1": "8.11.1", "lorvane2": "9.7.0",
}


def _parse_version(text):
    parts = []
    for piece in text.split("."):
        digits = ""
        for ch in piece:
            if not ch.isdigit():
                break
            digits += ch
        parts.append(int(digits or 0))
    while len(parts) < 3:
        parts.append(0)
    return tuple(parts[:3])


class Flavour:
    """What one engine generation looks like on the wire."""

    def __init__(self, name, version=None):
        if name not in DEFAULT_VERSIONS:
            raise ValueError("unknown flavour %r" % name)
        self.name = name
        self.number = version or DEFAULT_VERSIONS[name]
        self.version = _parse_version(self.number)
        if name.startswith("opensearch"):
            self.family = "opensearch"
        elif name.startswith("lorvane"):
            self.family = "lorvane"
        else:
            self.family = "elasticsearch"
        self.generation = int("".join(ch for ch in name if ch.isdigit()))
        self.lucene_version = _LUCENE[name]
        # The Elasticsearch major version whose REST API this flavour speaks.
        if self.family == "elasticsearch":
            self.es_major = self.generation
        elif self.family == "opensearch":
            self.es_major = 7 if self.generation == 1 else 8
        else:
            self.es_major = 7
        m = self.es_major
        es = self.family == "elasticsearch"
        self.distribution = None if es else self.family
        # Document types.
        self.multi_types = m <= 5
        self.typed_urls = m <= 7
        self.type_in_responses = m <= 7
        self.string_type = m <= 2          # dynamic strings map to "string"
        self.total_as_object = m >= 7
        self.default_shards = 5 if m <= 6 else 1
        self.string_errors = m <= 1        # {"error":"Exception[...]","status":N}
        self.seq_no = m >= 6
        self.result_field = m >= 5
        self.created_field = m <= 5
        self.shards_in_doc_responses = m >= 2
        self.scan = m <= 2
        v = self.version
        self.has_ilm = (es and v >= (6, 6, 0)) or self.family == "lorvane"
        self.has_ism = self.family == "opensearch"
        self.has_index_template = (es and v >= (7, 8, 0)) or not es
        self.has_replication = self.family == "lorvane"
        self.has_security = self.family == "lorvane" or (es and m >= 6)
        self.synced_flush = (es and m <= 7) or self.family == "lorvane" \
            or (self.family == "opensearch" and self.generation == 1)
        self.legacy_template_key = m <= 5   # "template" instead of "index_patterns"
        self.cluster_manager = self.family == "opensearch" and self.generation >= 2
        self.stored_scripts_api = m >= 5     # _scripts/{id} for templates
        self.include_type_name = m == 7      # 7.x accepts include_type_name=true

    def default_type(self):
        """Type name given to documents when the URL names none."""
        if self.es_major >= 7:
            return "_doc"
        return "doc"

    def root(self, node_name, cluster_name, cluster_uuid):
        if self.es_major <= 1:
            return {
                "status": 200,
                "name": node_name,
                "cluster_name": cluster_name,
                "version": {
                    "number": self.number,
                    "build_hash": "4fe4b8c5b01b3ba8d8de31e4da1c09cf6a4f8c1e",
                    "build_timestamp": "2016-11-24T09:52:22Z",
                    "build_snapshot": False,
                    "lucene_version": self.lucene_version,
                },
                "tagline": "You Know, for Search",
            }
        version = {}
        if self.distribution:
            version["distribution"] = self.distribution
        version["number"] = self.number
        if self.es_major >= 6 or self.distribution:
            version["build_flavor"] = "default"
            version["build_type"] = "tar"
        version["build_hash"] = "d5a6e1c3a0e7d0b1f2c4b7a9e8f6d3c2b1a0f9e8"
        if self.es_major <= 2:
            version["build_timestamp"] = "2017-06-30T11:35:21Z"
        else:
            version["build_date"] = "2024-02-02T12:04:59.691750271Z"
        version["build_snapshot"] = False
        version["lucene_version"] = self.lucene_version
        if self.es_major >= 6 or self.distribution:
            if self.family == "opensearch":
                version.pop("build_flavor")
                version["minimum_wire_compatibility_version"] = "7.10.0"
                version["minimum_index_compatibility_version"] = "7.0.0"
            else:
                version["minimum_wire_compatibility_version"] = "%d.8.0" % (self.es_major - 1)
                version["minimum_index_compatibility_version"] = "%d.0.0" % (self.es_major - 1)
        out = {"name": node_name, "cluster_name": cluster_name}
        if self.es_major >= 5:
            out["cluster_uuid"] = cluster_uuid
        out["version"] = version
        if self.family == "opensearch":
            out["tagline"] = "The OpenSearch Project: https://opensearch.org/"
        elif self.family == "lorvane":
            out["tagline"] = "Lorvane, you know, for search"
        else:
            out["tagline"] = "You Know, for Search"
        return out
