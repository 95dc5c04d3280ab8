ruvo_probe(route_serve DEPS framework_core_api)
