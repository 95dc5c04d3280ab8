ruvo_probe(connector_probe DEPS plugins_connectors_feishu plugins_processors_dispatcher plugins_connectors_local_fs plugins_connectors_s3 plugins_connectors_network_drive plugins_connectors_neo4j
                                plugins_connectors_mongodb plugins_connectors_milvus framework_core_api_httpclient
                                framework_core_orm framework_core_global
                                plugins_connectors_github plugins_connectors_gitlab plugins_connectors_gitea
                                plugins_connectors_rss plugins_connectors_hugo_site plugins_connectors_salesforce
                                plugins_connectors_confluence plugins_connectors_jira plugins_connectors_notion plugins_connectors_yuque
                                plugins_connectors_common_rest
                                plugins_connectors_sql framework_modules_elastic_orm framework_modules_elastic_adapter
                                plugins_connectors_common modules_common framework_core_queue framework_core_pipeline
                                framework_core_kv framework_core_config framework_core_lang)
