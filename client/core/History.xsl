<?xml version="1.0" encoding="UTF-8"?>
<!-- Conversation history: one block per Message, the sender and time in grey, the text in the
     sender's font. Line breaks of a message are kept. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:template match="/">
<html>
<head>
<meta http-equiv="Content-Type" content="text/html; charset=UTF-8"/>
<style>
body { font-family: "WenQuanYi Micro Hei", "宋体", sans-serif; font-size: 9pt; margin: 6px; word-break: break-all; }
div.h { color: #545454; padding-bottom: 2px; }
div.h span.to { color: #8a8a8a; }
div.t { padding-left: 9px; padding-bottom: 6px; }
</style>
</head>
<body>
<xsl:for-each select="Log/Message">
<div class="h"><xsl:value-of select="From/User/@FriendlyName"/><span class="to"> → <xsl:value-of select="To/User/@FriendlyName"/></span><xsl:text>  </xsl:text><xsl:value-of select="@Date"/><xsl:text> </xsl:text><xsl:value-of select="@Time"/></div>
<div class="t" style="{Text/@Style}"><xsl:call-template name="lines"><xsl:with-param name="s" select="Text"/></xsl:call-template></div>
</xsl:for-each>
</body>
</html>
</xsl:template>
<xsl:template name="lines">
<xsl:param name="s"/>
<xsl:choose>
<xsl:when test="contains($s, '&#10;')">
<xsl:value-of select="translate(substring-before($s, '&#10;'), '&#13;', '')"/><br/>
<xsl:call-template name="lines"><xsl:with-param name="s" select="substring-after($s, '&#10;')"/></xsl:call-template>
</xsl:when>
<xsl:otherwise><xsl:value-of select="translate($s, '&#13;', '')"/></xsl:otherwise>
</xsl:choose>
</xsl:template>
</xsl:stylesheet>
