<?xml version="1.0" encoding="UTF-8"?>
<!-- Notice log: one block per notice (sender, time, title, text) and its attachment as a link
     whose target ends in "lid=" + Filename + "fid=" + TrueFilename, which the notice viewer takes. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:template match="/">
<html>
<head>
<meta http-equiv="Content-Type" content="text/html; charset=UTF-8"/>
<style>
body { font-family: "WenQuanYi Micro Hei", "宋体", sans-serif; font-size: 10.5pt; margin: 8px; }
div.m { border-bottom: 1px solid #dde3ea; padding: 6px 2px; }
span.f { color: #1f5f99; font-weight: bold; }
span.d { color: #666666; margin-left: 8px; }
div.b { white-space: pre-wrap; margin-top: 4px; }
</style>
</head>
<body>
<xsl:for-each select="Log/Message">
<div class="m">
<span class="f"><xsl:value-of select="From/User/@FriendlyName"/></span><span class="d"><xsl:value-of select="@Date"/><xsl:text> </xsl:text><xsl:value-of select="@Time"/></span><br/>
<b><xsl:value-of select="To/User/@FriendlyName"/></b>
<div class="b" style="{Text/@Style}"><xsl:value-of select="Text"/></div>
<xsl:if test="string(Filename/User/@FriendlyName) != ''">
<div>附件：<a href="mirelo:?lid={Filename/User/@FriendlyName}fid={TrueFilename/User/@FriendlyName}"><xsl:value-of select="TrueFilename/User/@FriendlyName"/></a></div>
</xsl:if>
</div>
</xsl:for-each>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
