# The assistant a chat uses when it names none: the plain flow over every
# datasource the asking user may read ("*"), the last messages of the
# session as history, the default language model.
PUT /$[[SETUP_INDEX_PREFIX]]assistant$[[SETUP_SCHEMA_VER]]/$[[SETUP_DOC_TYPE]]/default
{"id": "default", "name": "Default assistant", "description": "Answers questions from every datasource the asking user may read, with the conversation's history in mind, using the default model of the settings.", "icon": "font_robot", "type": "simple", "category": "default", "enabled": true, "builtin": true, "datasource": {"enabled": true, "ids": ["*"], "visible": true, "enabled_by_default": true}, "chat_settings": {"greeting_message": "Hello! How can I help?", "placeholder": "", "history_message": {"number": 5, "compression_threshold": 1000, "summary": true}}}
