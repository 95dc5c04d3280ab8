# The assistant a chat uses when it names none: the plain flow over every
# datasource the asking user may read ("*"), the last messages of the
# session as history, the default language model.
PUT /$[[SETUP_INDEX_PREFIX]]assistant$[[SETUP_SCHEMA_VER]]/$[[SETUP_DOC_TYPE]]/default
{"id": "default", "name": "默认助手", "description": "在提问用户可读的全部数据源中检索并回答问题，参考对话历史；使用设置中的默认模型。", "icon": "font_robot", "type": "simple", "category": "default", "enabled": true, "builtin": true, "datasource": {"enabled": true, "ids": ["*"], "visible": true, "enabled_by_default": true}, "chat_settings": {"greeting_message": "你好！有什么可以帮你？", "placeholder": "", "history_message": {"number": 5, "compression_threshold": 1000, "summary": true}}}
