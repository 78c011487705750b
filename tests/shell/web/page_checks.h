// Scripts the tests run in the page: what a person does and sees, in the
// page's own terms. Each takes its arguments as JSON texts.
#pragma once

#include <string>

namespace tovik::test::page_script {

// True when the element exists, is laid out and nothing hides it.
inline std::string visible(const std::string& selector) {
  return "(() => { const el = document.querySelector(" + selector +
         "); return !!el && el.getClientRects().length > 0 && !el.closest('[hidden]') && "
         "getComputedStyle(el).visibility !== 'hidden'; })()";
}

// A click where a person could click: on a shown, enabled element.
inline std::string click(const std::string& selector) {
  return "(() => { const el = document.querySelector(" + selector +
         "); if (!el) return 'missing'; if (!el.getClientRects().length || el.closest('[hidden]')) return 'hidden';"
         " if (el.disabled) return 'disabled'; el.scrollIntoView({ block: 'nearest' }); el.focus(); el.click();"
         " return 'ok'; })()";
}

// Typing into a field: it takes the focus, its text becomes `text`, and the
// page hears it as it hears a keyboard.
inline std::string type(const std::string& selector, const std::string& text) {
  return "(() => { const el = document.querySelector(" + selector +
         "); if (!el) return 'missing'; if (!el.getClientRects().length || el.closest('[hidden]')) return 'hidden';"
         " if (el.disabled || el.readOnly) return 'disabled'; el.focus(); el.value = " +
         text +
         "; el.dispatchEvent(new Event('input', { bubbles: true }));"
         " el.dispatchEvent(new Event('change', { bubbles: true })); return 'ok'; })()";
}

// Fonts loaded and two frames drawn.
inline std::string settled() {
  return "document.fonts.ready.then(() => new Promise((done) => requestAnimationFrame(() => "
         "requestAnimationFrame(() => done(true)))))";
}

// Every shown text that runs out of its box: past the block that holds it,
// past the box that clips it without an ellipsis or a line clamp (a text cut
// short that way is meant), or out of the window. Inside a box that scrolls,
// only the sideways direction counts.
inline std::string overflowing_texts() {
  return R"js((() => {
  const bad = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const width = document.documentElement.clientWidth;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.textContent.trim()) continue;
    const el = node.parentElement;
    if (!el || el.closest('[hidden]') || !el.getClientRects().length) continue;
    if (getComputedStyle(el).visibility === 'hidden') continue;
    let block = el;
    while (block && getComputedStyle(block).display.startsWith('inline')) block = block.parentElement;
    const range = document.createRange();
    range.selectNodeContents(node);
    const r = range.getBoundingClientRect();
    if (r.width === 0) continue;
    let clip = null;
    for (let up = el; up && up !== document.body; up = up.parentElement) {
      const cs = getComputedStyle(up);
      if (cs.overflowX !== 'visible' || cs.overflowY !== 'visible') { clip = up; break; }
    }
    if (clip) {
      const cs = getComputedStyle(clip);
      if (cs.textOverflow === 'ellipsis' || (cs.webkitLineClamp && cs.webkitLineClamp !== 'none')) continue;
    }
    const box = (clip || block).getBoundingClientRect();
    const scrolls = clip && ['auto', 'scroll'].includes(getComputedStyle(clip).overflowY);
    const sideways = r.left < box.left - 1 || r.right > box.right + 1;
    const upDown = r.top < box.top - 1 || r.bottom > box.bottom + 1;
    if (sideways || (!scrolls && upDown) || r.right > width + 1 || r.left < -1) {
      bad.push(`${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}.${el.className} "${node.textContent.trim().slice(0, 40)}"`
        + ` text [${Math.round(r.left)},${Math.round(r.right)}]x[${Math.round(r.top)},${Math.round(r.bottom)}]`
        + ` box [${Math.round(box.left)},${Math.round(box.right)}]x[${Math.round(box.top)},${Math.round(box.bottom)}]`);
    }
  }
  return bad;
})())js";
}

}  // namespace tovik::test::page_script
