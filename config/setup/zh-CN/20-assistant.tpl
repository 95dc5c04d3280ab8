# The assistant a chat uses when it names none: the plain flow, the last
# messages of the session as history, the default language model.
PUT /$[[SETUP_INDEX_PREFIX]]assistant$[[SETUP_SCHEMA_VER]]/$[[SETUP_DOC_TYPE]]/default
{"id": "default", "name": "默认助手", "description": "回答问题并参考对话历史；使用设置中的默认模型。", "icon": "font_robot", "type": "simple", "category": "default", "enabled": true, "builtin": true, "chat_settings": {"greeting_message": "你好！有什么可以帮你？", "placeholder": "", "history_message": {"number": 5, "compression_threshold": 1000, "summary": true}}}
