/*
 * Checks html2md by comparing convert's Markdown output exactly against expected strings, and
 * checks decode_character_references on its own. A whole fixture page covers many elements at
 * once, a table of small cases covers single inline and block forms, and a nesting test checks
 * that deep input still converts while much deeper input raises std::runtime_error.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/html2md/html2md.hpp"

namespace html2md {
namespace {

TEST(Html2md, FixturePageBecomesMarkdown) {
  const std::string page = R"(<!DOCTYPE html>
<html><head><title>Guide</title><style>p { color: red }</style>
<script>var hidden = "script text";</script></head>
<body>
<h1>Install   the  tool</h1>
<p>Run it with <code>make &amp;&amp; make install</code> &mdash; see
<a href="https://example.com/docs?a=1&amp;b=2">the <b>docs</b></a>.</p>
<pre><code class="language-cpp">int main() {
  return a &lt; b;
}
</code></pre>
<table>
  <thead><tr><th>Name</th><th>Size</th></tr></thead>
  <tbody><tr><td>a|b</td><td>1&nbsp;KiB</td></tr><tr><td><em>c</em></td></tr></tbody>
</table>
<ul><li>one<ul><li>nested</li></ul></li><li>two</li></ul>
<ol start="3"><li>third</li><li>fourth</li></ol>
<noscript>enable scripts</noscript><div hidden>secret</div>
</body></html>)";
  // Runs of spaces in the heading collapse to one space, and the pipe inside a cell is escaped.
  // The &nbsp; becomes U+00A0 rather than a space, and the short row gets an empty cell. Nested
  // items indent by two spaces, the ordered list keeps start 3, and style, script, noscript and
  // hidden content vanish.
  EXPECT_EQ(convert(page),
            "# Install the tool\n\n"
            "Run it with `make && make install` \u2014 see [the **docs**](https://example.com/docs?a=1&b=2).\n\n"
            "```cpp\nint main() {\n  return a < b;\n}\n```\n\n"
            "| Name | Size |\n| --- | --- |\n| a\\|b | 1\u00a0KiB |\n| *c* | |\n\n"
            "- one\n  - nested\n- two\n\n"
            "3. third\n4. fourth");
}

TEST(Html2md, InlineAndBlockForms) {
  struct Case {
    const char* html;
    const char* markdown;
  };
  // A backtick inside code widens the delimiter to two backticks, and a fence inside pre widens
  // the fence to four. A javascript: link keeps only its text, and a link with no text disappears.
  const Case cases[] = {
      {"<p>a <strong> bold </strong>b</p>", "a **bold** b"},
      {"<p>line<br>break</p>", "line  \nbreak"},
      {"<h3>Third</h3><p>x</p>", "### Third\n\nx"},
      {"<blockquote><p>q1</p><p>q2</p></blockquote>", "> q1\n>\n> q2"},
      {"<p><code>a`b</code></p>", "``a`b``"},
      {"<pre>has ``` fence</pre>", "````\nhas ``` fence\n````"},
      {"<p><a href=\"javascript:alert(1)\">click</a> <a href=\"/x\"></a></p>", "click"},
      {"<p><img src=\"/i.png\" alt=\"logo\"> <del>old</del></p>", "![logo](/i.png) ~~old~~"},
      {"<p>&#x41;&#66;&lt;&copy;&unknown;</p>", "AB<\u00a9&unknown;"},
      {"<div>a<div>b</div>c</div><hr>", "a\n\nb\n\nc\n\n---"},
      {"<p>shown</p><template>none</template><!-- comment --><svg><text>no</text></svg>", "shown"},
  };
  for (const Case& c : cases) EXPECT_EQ(convert(c.html), c.markdown) << c.html;
}

TEST(Html2md, DeepNestingStaysBounded) {
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "<div><p>x";
  EXPECT_EQ(convert(deep + "<b>deep</b>").substr(0, 4), "x\n\nx");
  std::string deeper;
  for (int i = 0; i < 5000; ++i) deeper += "<div>";
  EXPECT_THROW(convert(deeper), std::runtime_error);
}

TEST(Html2md, DecodesCharacterReferences) {
  // &notit; decodes as ¬ followed by "it;", so a known name matches without its semicolon, and
  // markup stays untouched.
  EXPECT_EQ(decode_character_references("a &amp; b &#x20; &#8212; &notit; <b>x</b>"),
            "a & b   \u2014 \u00acit; <b>x</b>");
  EXPECT_EQ(decode_character_references("&#32;padded&#32;"), " padded ");
}

}  // namespace
}  // namespace html2md
