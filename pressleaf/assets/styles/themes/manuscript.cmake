# The manuscript theme: the values it gives the placeholders of ../theme.css.in.
set(THEME [=[manuscript]=])
set(DESCRIPTION [=[Monospace and double spacing for editorial submissions.]=])
set(COLOR_TEXT [=[#111111]=])
set(COLOR_MUTED [=[#444444]=])
set(COLOR_ACCENT [=[#111111]=])
set(COLOR_LINK [=[#111111]=])
set(COLOR_RULE [=[#888888]=])
set(COLOR_SOFT [=[#f5f5f5]=])
set(COLOR_CODE_BG [=[#f2f2f2]=])
set(COLOR_MARK [=[#ffee99]=])
set(COLOR_TABLE_HEAD [=[#f5f5f5]=])
set(FONT_BODY [=["Courier Prime", "Courier New", Courier, "Liberation Mono", "DejaVu Sans Mono", monospace]=])
set(FONT_HEADING [=["Courier Prime", "Courier New", Courier, "Liberation Mono", "DejaVu Sans Mono", monospace]=])
set(FONT_CODE [=["Courier Prime", "Courier New", Courier, "Liberation Mono", "DejaVu Sans Mono", monospace]=])
set(FONT_SIZE_BASE [=[12pt]=])
set(FONT_SIZE_H1 [=[14pt]=])
set(FONT_SIZE_H2 [=[13pt]=])
set(FONT_SIZE_H3 [=[12pt]=])
set(LINE_HEIGHT [=[2.0]=])
set(BODY_ALIGN [=[left]=])
set(HEADING_TRANSFORM [=[none]=])
set(HEADING_RULES [=[
/* Manuscript headings: plain, same size family, no colour */
h1 { text-align: center; text-transform: uppercase; }
h2, h3 { text-decoration: underline; font-weight: 400; }
p { text-indent: 0.5in; margin-bottom: 0; }
p + p { margin-top: 0; }]=])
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
set(TOKEN_KEYWORD [=[#111111]=])
set(TOKEN_TYPE [=[#333333]=])
set(TOKEN_STRING [=[#333333]=])
set(TOKEN_ESCAPE [=[#333333]=])
set(TOKEN_COMMENT [=[#777777]=])
set(TOKEN_PREPROC [=[#777777]=])
set(TOKEN_NUMBER [=[#111111]=])
set(TOKEN_FUNCTION [=[#111111]=])
set(TOKEN_BUILTIN [=[#333333]=])
set(TOKEN_CLASS [=[#333333]=])
set(TOKEN_ATTRIBUTE [=[#111111]=])
set(TOKEN_VARIABLE [=[#111111]=])
set(TOKEN_OPERATOR [=[#333333]=])
set(TOKEN_PUNCTUATION [=[#333333]=])
set(TOKEN_HEADING [=[#111111]=])
set(COVER_ALIGN_ITEMS [=[center]=])
set(COVER_TEXT_ALIGN [=[center]=])
set(TOC_TITLE_ALIGNMENT [=[
  text-align: center;
  text-transform: uppercase;
  letter-spacing: 0.12em;]=])
set(PAGE_MARGIN [=[2.5cm 2.5cm 2.5cm 2.5cm]=])
