# The processing pipelines that documents and attachments go through when
# their datasource names none (ruvo.document_processing.default_pipeline_for_document
# and default_pipeline_for_attachment name these identifiers). Without a
# default language model the summary step fails and the document is indexed
# with its text only; without an embedding model it gets no vector.
PUT /$[[SETUP_INDEX_PREFIX]]pipelineconfigv2/$[[SETUP_DOC_TYPE]]/default_document_processing
{"id": "default_document_processing", "name": "Default document processing", "description": "Text extraction, then a summary and an embedding when default models are set.", "enabled": true, "processor": [{"document_text_attachment_extraction": {"chunk_size": 1000, "tika_timeout_in_seconds": 120}}, {"document_summarization": {}}, {"document_embedding": {}}]}
PUT /$[[SETUP_INDEX_PREFIX]]pipelineconfigv2/$[[SETUP_DOC_TYPE]]/default_attachment_processing
{"id": "default_attachment_processing", "name": "Default attachment processing", "description": "Text extraction of uploaded attachments.", "enabled": true, "processor": [{"attachment_text_extraction": {"tika_timeout_in_seconds": 120}}]}
