# The corporate theme: the values it gives the placeholders of ../theme.css.in.
set(THEME [=[corporate]=])
set(DESCRIPTION [=[Clean sans-serif styling for business documents.]=])
set(COLOR_TEXT [=[#222831]=])
set(COLOR_MUTED [=[#5f6b7a]=])
set(COLOR_ACCENT [=[#0b4f8a]=])
set(COLOR_LINK [=[#0b63b6]=])
set(COLOR_RULE [=[#d5dbe3]=])
set(COLOR_SOFT [=[#f3f6fa]=])
set(COLOR_CODE_BG [=[#f4f6f8]=])
set(COLOR_MARK [=[#ffe58f]=])
set(COLOR_TABLE_HEAD [=[#f3f6fa]=])
set(FONT_BODY [=[-apple-system, BlinkMacSystemFont, "Segoe UI", "Helvetica Neue", Arial, "Noto Sans", "Noto Sans CJK SC", "PingFang SC", "Microsoft YaHei", sans-serif]=])
set(FONT_HEADING [=[-apple-system, BlinkMacSystemFont, "Segoe UI", "Helvetica Neue", Arial, "Noto Sans", "Noto Sans CJK SC", "PingFang SC", "Microsoft YaHei", sans-serif]=])
set(FONT_CODE [=["SFMono-Regular", "JetBrains Mono", "DejaVu Sans Mono", Menlo, Consolas, "Liberation Mono", "Courier New", monospace]=])
set(FONT_SIZE_BASE [=[11pt]=])
set(FONT_SIZE_H1 [=[22pt]=])
set(FONT_SIZE_H2 [=[16pt]=])
set(FONT_SIZE_H3 [=[13pt]=])
set(LINE_HEIGHT [=[1.55]=])
set(BODY_ALIGN [=[left]=])
set(HEADING_TRANSFORM [=[none]=])
set(HEADING_RULES [=[
/* Business headings: an accent bar */
h1 { border-bottom: 3px solid var(--color-accent); padding-bottom: 0.25em; }
h2 { border-left: 4px solid var(--color-accent); padding-left: 0.5em; }
h3 { color: #24527a; }]=])
set(LIST_STYLE [=[disc]=])
set(LIST_PADDING [=[1.6em]=])
set(NESTED_LIST_RULES [=[
ul ul {
  list-style: circle;
}

ul ul ul {
  list-style: square;
}]=])
set(TABLE_FONT_SIZE [=[0.95em]=])
set(CELL_PADDING [=[0.4em 0.65em]=])
set(TABLE_RULES [=[]=])
set(TOKEN_KEYWORD [=[#0b4f8a]=])
set(TOKEN_TYPE [=[#6f42c1]=])
set(TOKEN_STRING [=[#22863a]=])
set(TOKEN_ESCAPE [=[#22863a]=])
set(TOKEN_COMMENT [=[#8a94a3]=])
set(TOKEN_PREPROC [=[#8a94a3]=])
set(TOKEN_NUMBER [=[#c05600]=])
set(TOKEN_FUNCTION [=[#005cc5]=])
set(TOKEN_BUILTIN [=[#6f42c1]=])
set(TOKEN_CLASS [=[#6f42c1]=])
set(TOKEN_ATTRIBUTE [=[#0b4f8a]=])
set(TOKEN_VARIABLE [=[#005cc5]=])
set(TOKEN_OPERATOR [=[#444d56]=])
set(TOKEN_PUNCTUATION [=[#444d56]=])
set(TOKEN_HEADING [=[#005cc5]=])
set(COVER_ALIGN_ITEMS [=[flex-start]=])
set(COVER_TEXT_ALIGN [=[left]=])
set(TOC_TITLE_ALIGNMENT [=[  text-align: left;]=])
set(PAGE_MARGIN [=[2cm 2cm 2.5cm 2cm]=])
