ruvo_probe(json_probe DEPS framework_core_lang)
