# The processing pipelines that documents and attachments go through when
# their datasource names none (ruvo.document_processing.default_pipeline_for_document
# and default_pipeline_for_attachment name these identifiers). Without a
# default language model the summary step fails and the document is indexed
# with its text only; without an embedding model it gets no vector.
PUT /$[[SETUP_INDEX_PREFIX]]pipelineconfigv2/$[[SETUP_DOC_TYPE]]/default_document_processing
{"id": "default_document_processing", "name": "默认文档处理", "description": "提取文本；设置了默认模型时再生成摘要和向量。", "enabled": true, "processor": [{"document_text_attachment_extraction": {"chunk_size": 1000, "tika_timeout_in_seconds": 120}}, {"document_summarization": {}}, {"document_embedding": {}}]}
PUT /$[[SETUP_INDEX_PREFIX]]pipelineconfigv2/$[[SETUP_DOC_TYPE]]/default_attachment_processing
{"id": "default_attachment_processing", "name": "默认附件处理", "description": "提取上传附件的文本。", "enabled": true, "processor": [{"attachment_text_extraction": {"tika_timeout_in_seconds": 120}}]}
