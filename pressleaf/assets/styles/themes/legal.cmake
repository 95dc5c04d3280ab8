# The legal theme: the values it gives the placeholders of ../theme.css.in.
set(THEME [=[legal]=])
set(DESCRIPTION [=[Times-style serif, double spacing and wide margins for legal documents.]=])
set(COLOR_TEXT [=[#000000]=])
set(COLOR_MUTED [=[#444444]=])
set(COLOR_ACCENT [=[#000000]=])
set(COLOR_LINK [=[#1a0dab]=])
set(COLOR_RULE [=[#999999]=])
set(COLOR_SOFT [=[#f7f7f7]=])
set(COLOR_CODE_BG [=[#f4f4f4]=])
set(COLOR_MARK [=[#fff176]=])
set(COLOR_TABLE_HEAD [=[#f7f7f7]=])
set(FONT_BODY [=["Times New Roman", "Times", "Liberation Serif", "Noto Serif", "Noto Serif CJK SC", "SimSun", serif]=])
set(FONT_HEADING [=["Times New Roman", "Times", "Liberation Serif", "Noto Serif", "Noto Serif CJK SC", "SimSun", serif]=])
set(FONT_CODE [=["SFMono-Regular", "JetBrains Mono", "DejaVu Sans Mono", Menlo, Consolas, "Liberation Mono", "Courier New", monospace]=])
set(FONT_SIZE_BASE [=[12pt]=])
set(FONT_SIZE_H1 [=[16pt]=])
set(FONT_SIZE_H2 [=[14pt]=])
set(FONT_SIZE_H3 [=[12pt]=])
set(LINE_HEIGHT [=[2.0]=])
set(BODY_ALIGN [=[justify]=])
set(HEADING_TRANSFORM [=[uppercase]=])
set(HEADING_RULES [=[
/* Legal headings: centred capitals, numbered paragraphs read cleanly */
h1, h2 { text-align: center; letter-spacing: 0.05em; }
h3, h4 { text-decoration: underline; text-transform: none; }
p { text-indent: 2em; }
li p { text-indent: 0; }]=])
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
set(TOKEN_KEYWORD [=[#000000]=])
set(TOKEN_TYPE [=[#333333]=])
set(TOKEN_STRING [=[#333333]=])
set(TOKEN_ESCAPE [=[#333333]=])
set(TOKEN_COMMENT [=[#777777]=])
set(TOKEN_PREPROC [=[#777777]=])
set(TOKEN_NUMBER [=[#000000]=])
set(TOKEN_FUNCTION [=[#000000]=])
set(TOKEN_BUILTIN [=[#333333]=])
set(TOKEN_CLASS [=[#333333]=])
set(TOKEN_ATTRIBUTE [=[#000000]=])
set(TOKEN_VARIABLE [=[#000000]=])
set(TOKEN_OPERATOR [=[#333333]=])
set(TOKEN_PUNCTUATION [=[#333333]=])
set(TOKEN_HEADING [=[#000000]=])
set(COVER_ALIGN_ITEMS [=[center]=])
set(COVER_TEXT_ALIGN [=[center]=])
set(TOC_TITLE_ALIGNMENT [=[
  text-align: center;
  text-transform: uppercase;
  letter-spacing: 0.12em;]=])
set(PAGE_MARGIN [=[2.5cm 3cm 2.5cm 3cm]=])
