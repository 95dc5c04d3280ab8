ruvo_probe(tool_probe DEPS quillmesh_tools quillmesh_tools_duckduckgo quillmesh_tools_wikipedia quillmesh_tools_scraper
           framework_core_lang)
