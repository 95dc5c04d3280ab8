# The analyzers that the mappings of the server's records name. Both read
# the standard tokenizer with lowercase, so no engine plugin is needed; an
# engine with a pinyin plugin may define pinyin_analyzer over it instead.
PUT /_template/$[[SETUP_INDEX_PREFIX]]analysis
{
  "order": 0,
  "index_patterns": ["$[[SETUP_INDEX_PREFIX]]*"],
  "settings": {
    "analysis": {
      "analyzer": {
        "combined_text_analyzer": {
          "type": "custom",
          "tokenizer": "standard",
          "filter": ["lowercase"]
        },
        "pinyin_analyzer": {
          "type": "custom",
          "tokenizer": "standard",
          "filter": ["lowercase"]
        }
      }
    }
  }
}
