"""The route table of one flavour."""

import api_cluster as cl
import api_docs as docs
import api_indices as ix
import api_search as sr
from rest import Reply, Router


def build(engine):
    fl = engine.flavour
    r = Router()
    E = engine

    def add(methods, path, fn):
        r.add(methods, path, lambda req, **p: fn(req, **p))

    add("GET,HEAD", "/", lambda req: Reply(200, fl.root("standin-node", E.cluster_name,
                                                        E.cluster_uuid)))

    # -- documents ---------------------------------------------------------------
    if fl.es_major >= 7:
        add("PUT,POST", "/{index}/_doc/{id}",
            lambda req, index, id: docs.index_doc(E, req, index, None, id))
        add("POST", "/{index}/_doc", lambda req, index: docs.index_doc(E, req, index, None, None))
        add("PUT,POST", "/{index}/_create/{id}",
            lambda req, index, id: docs.index_doc(E, req, index, None, id, "create"))
        add("GET,HEAD", "/{index}/_doc/{id}",
            lambda req, index, id: docs.get_doc(E, req, index, None, id))
        add("GET,HEAD", "/{index}/_source/{id}",
            lambda req, index, id: docs.get_doc(E, req, index, None, id, True))
        add("DELETE", "/{index}/_doc/{id}",
            lambda req, index, id: docs.delete_doc(E, req, index, None, id))
        add("POST", "/{index}/_update/{id}",
            lambda req, index, id: docs.update_doc(E, req, index, None, id))
    if fl.typed_urls:
        add("PUT,POST", "/{index}/{type}/{id}",
            lambda req, index, type, id: docs.index_doc(E, req, index, type, id))
        add("POST", "/{index}/{type}",
            lambda req, index, type: docs.index_doc(E, req, index, type, None))
        add("PUT,POST", "/{index}/{type}/{id}/_create",
            lambda req, index, type, id: docs.index_doc(E, req, index, type, id, "create"))
        add("GET,HEAD", "/{index}/{type}/{id}",
            lambda req, index, type, id: docs.get_doc(E, req, index, type, id))
        add("GET,HEAD", "/{index}/{type}/{id}/_source",
            lambda req, index, type, id: docs.get_doc(E, req, index, type, id, True))
        add("DELETE", "/{index}/{type}/{id}",
            lambda req, index, type, id: docs.delete_doc(E, req, index, type, id))
        add("POST", "/{index}/{type}/{id}/_update",
            lambda req, index, type, id: docs.update_doc(E, req, index, type, id))
        add("GET,POST", "/{index}/{type}/_mget",
            lambda req, index, type: docs.mget(E, req, index, type))
        add("POST,PUT", "/{index}/{type}/_bulk",
            lambda req, index, type: docs.bulk(E, req, index, type))
        add("GET,POST", "/{index}/{type}/_search",
            lambda req, index, type: sr.do_search(E, req, index, type))
        add("GET,POST", "/{index}/{type}/_count",
            lambda req, index, type: sr.do_count(E, req, index, type))
        add("POST", "/{index}/{type}/_delete_by_query",
            lambda req, index, type: sr.delete_by_query(E, req, index, type))
        add("POST", "/{index}/{type}/_update_by_query",
            lambda req, index, type: sr.update_by_query(E, req, index, type))
    add("GET,POST", "/_mget", lambda req: docs.mget(E, req))
    add("GET,POST", "/{index}/_mget", lambda req, index: docs.mget(E, req, index))
    add("POST,PUT", "/_bulk", lambda req: docs.bulk(E, req))
    add("POST,PUT", "/{index}/_bulk", lambda req, index: docs.bulk(E, req, index))

    # -- search ------------------------------------------------------------------
    add("GET,POST", "/_search", lambda req: sr.do_search(E, req))
    add("GET,POST", "/{index}/_search", lambda req, index: sr.do_search(E, req, index))
    add("GET,POST", "/_count", lambda req: sr.do_count(E, req))
    add("GET,POST", "/{index}/_count", lambda req, index: sr.do_count(E, req, index))
    add("GET,POST", "/_search/scroll", lambda req: sr.scroll_next(E, req))
    add("GET,POST", "/_search/scroll/{scroll_id}",
        lambda req, scroll_id: sr.scroll_next(E, req, scroll_id))
    add("DELETE", "/_search/scroll", lambda req: sr.scroll_clear(E, req))
    add("DELETE", "/_search/scroll/{scroll_id}",
        lambda req, scroll_id: sr.scroll_clear(E, req, scroll_id))
    add("POST", "/{index}/_delete_by_query", lambda req, index: sr.delete_by_query(E, req, index))
    add("POST", "/{index}/_update_by_query", lambda req, index: sr.update_by_query(E, req, index))
    add("POST", "/_reindex", lambda req: sr.reindex(E, req))
    add("GET,POST", "/_search/template", lambda req: sr.search_template(E, req))
    add("GET,POST", "/{index}/_search/template",
        lambda req, index: sr.search_template(E, req, index))
    add("GET,POST", "/_render/template", lambda req: sr.render_template(E, req))
    add("GET,POST", "/_render/template/{id}", lambda req, id: sr.render_template(E, req, id))
    if fl.es_major <= 5:
        add("POST,PUT", "/_search/template/{id}", lambda req, id: sr.old_put_template(E, req, id))
        add("GET", "/_search/template/{id}", lambda req, id: sr.old_get_template(E, req, id))
        add("DELETE", "/_search/template/{id}",
            lambda req, id: sr.old_delete_template(E, req, id))
    if fl.stored_scripts_api:
        add("PUT,POST", "/_scripts/{id}", lambda req, id: sr.put_script(E, req, id))
        add("PUT,POST", "/_scripts/{id}/{context}",
            lambda req, id, context: sr.put_script(E, req, id, context))
        add("GET", "/_scripts/{id}", lambda req, id: sr.get_script(E, req, id))
        add("DELETE", "/_scripts/{id}", lambda req, id: sr.delete_script(E, req, id))
    add("GET,POST", "/_msearch", lambda req: sr.msearch(E, req))
    add("GET,POST", "/{index}/_msearch", lambda req, index: sr.msearch(E, req, index))
    if fl.es_major >= 5:
        add("GET,POST", "/_field_caps", lambda req: sr.field_caps(E, req))
        add("GET,POST", "/{index}/_field_caps", lambda req, index: sr.field_caps(E, req, index))
    add("GET,POST", "/_analyze", lambda req: sr.analyze(E, req))
    add("GET,POST", "/{index}/_analyze", lambda req, index: sr.analyze(E, req, index))

    # -- indexes -----------------------------------------------------------------
    add("PUT", "/{index}", lambda req, index: ix.create_index(E, req, index))
    add("DELETE", "/{index}", lambda req, index: ix.delete_index(E, req, index))
    r.add("HEAD", "/{index}", lambda req, index: ix.exists(E, req, index))
    add("GET", "/{index}", lambda req, index: ix.get_index(E, req, index))
    add("GET", "/_settings", lambda req: ix.get_settings(E, req))
    add("GET", "/{index}/_settings", lambda req, index: ix.get_settings(E, req, index))
    add("GET", "/{index}/_settings/{name}",
        lambda req, index, name: ix.get_settings(E, req, index, name))
    add("PUT", "/_settings", lambda req: ix.put_settings(E, req))
    add("PUT", "/{index}/_settings", lambda req, index: ix.put_settings(E, req, index))
    add("GET", "/_mapping", lambda req: ix.get_mapping(E, req))
    add("GET", "/{index}/_mapping", lambda req, index: ix.get_mapping(E, req, index))
    add("GET", "/{index}/_mappings", lambda req, index: ix.get_mapping(E, req, index))
    add("PUT,POST", "/{index}/_mapping", lambda req, index: ix.put_mapping(E, req, index))
    add("PUT,POST", "/{index}/_mappings", lambda req, index: ix.put_mapping(E, req, index))
    if fl.es_major <= 7:
        add("GET", "/{index}/_mapping/{type}",
            lambda req, index, type: ix.get_mapping(E, req, index, type))
        add("PUT,POST", "/{index}/_mapping/{type}",
            lambda req, index, type: ix.put_mapping(E, req, index, type))
    if fl.typed_urls:
        add("PUT,POST", "/{index}/{type}/_mapping",
            lambda req, index, type: ix.put_mapping(E, req, index, type))
        add("GET", "/{index}/{type}/_mapping",
            lambda req, index, type: ix.get_mapping(E, req, index, type))
    add("POST", "/{index}/_open", lambda req, index: ix.open_close(E, req, index, "open"))
    add("POST", "/{index}/_close", lambda req, index: ix.open_close(E, req, index, "close"))
    add("GET,POST", "/_refresh", lambda req: ix.refresh(E, req))
    add("GET,POST", "/{index}/_refresh", lambda req, index: ix.refresh(E, req, index))
    add("GET,POST", "/_flush", lambda req: ix.flush(E, req))
    add("GET,POST", "/{index}/_flush", lambda req, index: ix.flush(E, req, index))
    if fl.synced_flush:
        add("GET,POST", "/_flush/synced", lambda req: ix.flush(E, req, None, True))
        add("GET,POST", "/{index}/_flush/synced",
            lambda req, index: ix.flush(E, req, index, True))
    add("POST", "/_forcemerge", lambda req: ix.forcemerge(E, req))
    add("POST", "/{index}/_forcemerge", lambda req, index: ix.forcemerge(E, req, index))
    add("POST", "/_cache/clear", lambda req: ix.clear_cache(E, req))
    add("POST", "/{index}/_cache/clear", lambda req, index: ix.clear_cache(E, req, index))
    add("GET", "/_stats", lambda req: ix.stats(E, req))
    add("GET", "/_stats/{metric}", lambda req, metric: ix.stats(E, req, None, metric))
    add("GET", "/{index}/_stats", lambda req, index: ix.stats(E, req, index))
    add("GET", "/{index}/_stats/{metric}",
        lambda req, index, metric: ix.stats(E, req, index, metric))

    # -- aliases -----------------------------------------------------------------
    add("POST", "/_aliases", lambda req: ix.update_aliases(E, req))
    add("GET", "/_aliases", lambda req: ix.get_alias(E, req, None, None, True))
    add("GET", "/{index}/_aliases", lambda req, index: ix.get_alias(E, req, index, None, True))
    add("GET", "/_alias", lambda req: ix.get_alias(E, req))
    add("GET", "/_alias/{name}", lambda req, name: ix.get_alias(E, req, None, name))
    r.add("HEAD", "/_alias/{name}", lambda req, name: ix.alias_exists(E, req, None, name))
    add("GET", "/{index}/_alias", lambda req, index: ix.get_alias(E, req, index))
    add("GET", "/{index}/_alias/{name}",
        lambda req, index, name: ix.get_alias(E, req, index, name))
    r.add("HEAD", "/{index}/_alias/{name}",
          lambda req, index, name: ix.alias_exists(E, req, index, name))
    for plural in ("_alias", "_aliases"):
        add("PUT,POST", "/{index}/%s/{name}" % plural,
            lambda req, index, name: ix.put_alias(E, req, index, name))
        add("DELETE", "/{index}/%s/{name}" % plural,
            lambda req, index, name: ix.delete_alias(E, req, index, name))

    # -- templates ---------------------------------------------------------------
    add("GET", "/_template", lambda req: ix.get_template(E, req))
    add("GET", "/_template/{name}", lambda req, name: ix.get_template(E, req, name))
    r.add("HEAD", "/_template/{name}", lambda req, name: ix.template_exists(E, req, name))
    add("PUT,POST", "/_template/{name}", lambda req, name: ix.put_template(E, req, name))
    add("DELETE", "/_template/{name}", lambda req, name: ix.delete_template(E, req, name))
    if fl.has_index_template:
        for path, comp in (("_index_template", False), ("_component_template", True)):
            add("GET", "/" + path, lambda req, c=comp: ix.get_index_template(E, req, None, c))
            add("GET", "/%s/{name}" % path,
                lambda req, name, c=comp: ix.get_index_template(E, req, name, c))
            r.add("HEAD", "/%s/{name}" % path,
                  lambda req, name, c=comp: ix.index_template_exists(E, req, name, c))
            add("PUT,POST", "/%s/{name}" % path,
                lambda req, name, c=comp: ix.put_index_template(E, req, name, c))
            add("DELETE", "/%s/{name}" % path,
                lambda req, name, c=comp: ix.delete_index_template(E, req, name, c))

    # -- cluster and nodes -------------------------------------------------------
    add("GET", "/_cluster/health", lambda req: cl.cluster_health(E, req))
    add("GET", "/_cluster/health/{index}", lambda req, index: cl.cluster_health(E, req, index))
    add("GET", "/_cluster/state", lambda req: cl.cluster_state(E, req))
    add("GET", "/_cluster/state/{metric}", lambda req, metric: cl.cluster_state(E, req, metric))
    add("GET", "/_cluster/state/{metric}/{index}",
        lambda req, metric, index: cl.cluster_state(E, req, metric, index))
    add("GET", "/_cluster/stats", lambda req: cl.cluster_stats(E, req))
    add("GET", "/_cluster/stats/nodes/{node}", lambda req, node: cl.cluster_stats(E, req, node))
    add("GET", "/_cluster/settings", lambda req: cl.get_cluster_settings(E, req))
    add("PUT", "/_cluster/settings", lambda req: cl.put_cluster_settings(E, req))
    add("GET,POST", "/_cluster/allocation/explain", lambda req: cl.allocation_explain(E, req))
    add("GET", "/_cluster/pending_tasks", lambda req: Reply(200, {"tasks": []}))
    add("GET", "/_remote/info", lambda req: Reply(200, {}))
    add("GET", "/_nodes", lambda req: cl.nodes_info(E, req))
    add("GET", "/_nodes/{node}", lambda req, node: cl.nodes_info(E, req, node))
    add("GET", "/_nodes/{node}/{metric}",
        lambda req, node, metric: cl.nodes_info(E, req, node, metric))
    add("GET", "/_nodes/stats", lambda req: cl.nodes_stats(E, req))
    add("GET", "/_nodes/stats/{metric}", lambda req, metric: cl.nodes_stats(E, req, None, metric))
    add("GET", "/_nodes/{node}/stats", lambda req, node: cl.nodes_stats(E, req, node))
    add("GET", "/_nodes/{node}/stats/{metric}",
        lambda req, node, metric: cl.nodes_stats(E, req, node, metric))
    add("GET", "/_cat", lambda req: cl.cat_root(E, req))
    add("GET", "/_cat/indices", lambda req: cl.cat_indices(E, req))
    add("GET", "/_cat/indices/{index}", lambda req, index: cl.cat_indices(E, req, index))
    add("GET", "/_cat/shards", lambda req: cl.cat_shards(E, req))
    add("GET", "/_cat/shards/{index}", lambda req, index: cl.cat_shards(E, req, index))
    add("GET", "/_cat/nodes", lambda req: cl.cat_nodes(E, req))
    add("GET", "/_cat/health", lambda req: cl.cat_health(E, req))
    add("GET", "/_cat/allocation", lambda req: cl.cat_allocation(E, req))
    add("GET", "/_cat/aliases", lambda req: cl.cat_aliases(E, req))
    add("GET", "/_cat/aliases/{name}", lambda req, name: cl.cat_aliases(E, req, name))
    add("GET", "/_cat/count", lambda req: cl.cat_count(E, req))
    add("GET", "/_cat/count/{index}", lambda req, index: cl.cat_count(E, req, index))
    add("GET", "/_cat/templates", lambda req: cl.cat_templates(E, req))
    add("GET", "/_cat/templates/{name}", lambda req, name: cl.cat_templates(E, req, name))
    add("GET", "/_cat/master", lambda req: cl.cat_master(E, req))
    if fl.cluster_manager:
        add("GET", "/_cat/cluster_manager", lambda req: cl.cat_master(E, req))
    add("GET", "/_tasks", lambda req: cl.tasks_list(E, req))
    add("GET", "/_tasks/{task_id}", lambda req, task_id: cl.task_get(E, req, task_id))
    add("POST", "/_tasks/{task_id}/_cancel", lambda req, task_id: cl.task_cancel(E, req, task_id))

    # -- lifecycle policies --------------------------------------------------------
    if fl.has_ilm:
        add("GET", "/_ilm/policy", lambda req: cl.ilm_get(E, req))
        add("GET", "/_ilm/policy/{name}", lambda req, name: cl.ilm_get(E, req, name))
        add("PUT", "/_ilm/policy/{name}", lambda req, name: cl.ilm_put(E, req, name))
        add("DELETE", "/_ilm/policy/{name}", lambda req, name: cl.ilm_delete(E, req, name))
        add("GET", "/{index}/_ilm/explain", lambda req, index: cl.ilm_explain(E, req, index))
        add("GET", "/_ilm/status", lambda req: cl.ilm_status(E, req))
    if fl.has_ism:
        for base in ("/_plugins/_ism/policies", "/_opendistro/_ism/policies"):
            add("GET", base, lambda req: cl.ism_get(E, req))
            add("GET", base + "/{name}", lambda req, name: cl.ism_get(E, req, name))
            add("PUT", base + "/{name}", lambda req, name: cl.ism_put(E, req, name))
            add("DELETE", base + "/{name}", lambda req, name: cl.ism_delete(E, req, name))

    # -- replication and security (Lorvane) ---------------------------------------
    if fl.has_replication:
        add("PUT", "/_replication/{index}/_start", lambda req, index: cl.repl_start(E, req, index))
        for action in ("stop", "pause", "resume"):
            add("POST", "/_replication/{index}/_%s" % action,
                lambda req, index, a=action: cl.repl_change(E, req, index, a))
        add("GET", "/_replication/{index}/_status",
            lambda req, index: cl.repl_status(E, req, index))
        add("GET", "/_replication/all_status", lambda req: cl.repl_follower_stats(E, req))
        add("POST", "/_replication/_autofollow", lambda req: cl.autofollow_create(E, req))
        add("DELETE", "/_replication/_autofollow", lambda req: cl.autofollow_delete(E, req))
        add("GET", "/_replication/autofollow_stats", lambda req: cl.autofollow_stats(E, req))
        add("GET", "/_security/user", lambda req: cl.user_get(E, req))
        add("GET", "/_security/user/{name}", lambda req, name: cl.user_get(E, req, name))
        add("PUT,POST", "/_security/user/{name}", lambda req, name: cl.user_put(E, req, name))
        add("DELETE", "/_security/user/{name}", lambda req, name: cl.user_delete(E, req, name))
        add("GET", "/_security/role", lambda req: cl.role_get(E, req))
        add("GET", "/_security/role/{name}", lambda req, name: cl.role_get(E, req, name))
        add("PUT,POST", "/_security/role/{name}", lambda req, name: cl.role_put(E, req, name))
        add("DELETE", "/_security/role/{name}", lambda req, name: cl.role_delete(E, req, name))
        add("GET", "/_security/privilege", lambda req: cl.privileges_get(E, req))
        add("GET", "/_security/privilege/{app}", lambda req, app: cl.privileges_get(E, req, app))
        add("PUT,POST", "/_security/privilege", lambda req: cl.privileges_put(E, req))
    return r
