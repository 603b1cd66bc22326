// What a user reads on a screenshot, checked in the page: every visible text fits its box or ends in
// one of the ellipses the design asks for, a title or a button label stays on one line, and every
// text reaches its contrast against what is painted behind it.
import assert from 'node:assert/strict';

// Texts that end in an ellipsis by design: long names in rows and cards.
export const INTENDED_ELLIPSES = [
  '.product-card-name',
  '.node-country',
  '.user-center-name',
  '.user-center-email',
  '.user-center-client-id',
  '.traffic-records-table-node',
  '.checker-service__name',
  '.checker-result-service__name',
  '.daily-traffic-chart-axis-label',
];

// Regions meant to scroll: what they hold may lie outside them.
export const SCROLL_REGIONS = [
  '.nodes-list',
  '.products-list',
  '.settings-list',
  '.store-list',
  '.user-center-list',
  '.traffic-records-scroll',
  '.checker-scroll',
  '.daily-traffic-chart-scroll',
  '.node-tags',
  '.auth-screen',
  '.home-bottom-stack',
];

// Texts that must stay on one line: titles of the top bar, of dialogs and notices, and the user
// centre's buttons.
export const SINGLE_LINE = [
  '.app-topbar-title',
  '[role="dialog"] h2',
  '[role="alertdialog"] h2',
  '.notice-card-title',
  '.user-center-button',
];

// Runs in the page; returns the faults found, one line each.
function readLegibility({ ellipses, scrollRegions, singleLine }) {
  const faults = [];
  const describe = (el) => {
    const classes = [...el.classList].slice(0, 3).join('.');
    const text = (el.innerText ?? el.textContent ?? '').trim().replace(/\s+/g, ' ').slice(0, 40);
    return `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${classes ? `.${classes}` : ''} "${text}"`;
  };
  const hiddenByStyle = (el) => {
    for (let node = el; node; node = node.parentElement) {
      // Hidden from the eye, not only from assistive technology: decorative text still shows.
      if (node.matches('[hidden]')) return true;
      const style = getComputedStyle(node);
      if (style.display === 'none' || style.visibility === 'hidden' || Number(style.opacity) === 0) return true;
    }
    return false;
  };
  const inViewport = (box) =>
    box.width > 0 && box.height > 0 && box.right > 0 && box.bottom > 0 && box.left < innerWidth && box.top < innerHeight;

  // Elements that hold text of their own, with the box of that text.
  const holders = new Map();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.textContent.trim()) continue;
    const el = node.parentElement;
    if (!el || el.closest('script, style, noscript, svg, option')) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
    if (rects.length === 0) continue;
    const box = {
      left: Math.min(...rects.map((r) => r.left)),
      top: Math.min(...rects.map((r) => r.top)),
      right: Math.max(...rects.map((r) => r.right)),
      bottom: Math.max(...rects.map((r) => r.bottom)),
    };
    box.width = box.right - box.left;
    box.height = box.bottom - box.top;
    const known = holders.get(el);
    if (known) {
      known.left = Math.min(known.left, box.left);
      known.top = Math.min(known.top, box.top);
      known.right = Math.max(known.right, box.right);
      known.bottom = Math.max(known.bottom, box.bottom);
    } else {
      holders.set(el, box);
    }
  }

  // Colours: "rgb(...)"/"rgba(...)"/"color(srgb ...)" into [r, g, b, a] with channels 0..255.
  const probe = document.createElement('canvas').getContext('2d');
  const parse = (value) => {
    probe.clearRect(0, 0, 1, 1);
    probe.fillStyle = '#000';
    probe.fillStyle = value;
    probe.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = probe.getImageData(0, 0, 1, 1).data;
    return [r, g, b, a / 255];
  };
  probe.canvas.width = 1;
  probe.canvas.height = 1;
  const over = (top, bottom) => {
    const a = top[3] + bottom[3] * (1 - top[3]);
    if (a === 0) return [0, 0, 0, 0];
    return [0, 1, 2].map((i) => (top[i] * top[3] + bottom[i] * bottom[3] * (1 - top[3])) / a).concat(a);
  };
  const luminance = ([r, g, b]) => {
    const lin = (c) => {
      const v = c / 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const opacityOf = (el) => {
    let opacity = 1;
    for (let node = el; node; node = node.parentElement) opacity *= Number(getComputedStyle(node).opacity);
    return opacity;
  };
  // The layers an element paints: its background colour and the stops of a gradient background.
  const layersOf = (el) => {
    const style = getComputedStyle(el);
    const opacity = opacityOf(el);
    const layers = [];
    const color = parse(style.backgroundColor);
    if (color[3] > 0) layers.push([color]);
    const stops = style.backgroundImage.match(/(rgba?|color)\([^()]*\)/g);
    if (stops && style.backgroundImage.includes('gradient')) layers.push(stops.map(parse));
    return layers.map((variants) => variants.map(([r, g, b, a]) => [r, g, b, a * opacity]));
  };
  // What is painted under a point, from the bottom up: every variant of a gradient is one
  // possible background, and the text must read on each.
  const backgroundsAt = (el, x, y) => {
    // Hits below the element, bottom first; ancestors the hit test skips (no pointer events)
    // just under the element; the element's own background last.
    const hits = document.elementsFromPoint(x, y);
    const at = hits.indexOf(el);
    const under = (at >= 0 ? hits.slice(at + 1) : hits.filter((node) => node.contains(el) && node !== el)).reverse();
    const skipped = [];
    for (let node = el.parentElement; node; node = node.parentElement) if (!under.includes(node)) skipped.unshift(node);
    const order = [...under, ...skipped, el].filter((node) => node === el || !hiddenByStyle(node) || node.contains(el));
    let results = [[0, 0, 0, 1]];
    results = [over(parse(getComputedStyle(document.body).backgroundColor), results[0])];
    for (const node of order) {
      for (const variants of layersOf(node)) {
        results = results.flatMap((base) => variants.map((layer) => over(layer, base))).slice(0, 16);
      }
    }
    return results;
  };

  for (const [el, box] of holders) {
    if (hiddenByStyle(el) || !inViewport(box)) continue;
    // Text for assistive technology only, clipped to a pixel on purpose.
    if (el.offsetWidth <= 1 || el.offsetHeight <= 1) continue;
    const style = getComputedStyle(el);
    // Clipping by the element itself.
    const clipsX = style.overflowX !== 'visible';
    const clipsY = style.overflowY !== 'visible';
    const ellipsis = style.textOverflow === 'ellipsis';
    const intended = ellipses.some((selector) => el.closest(selector));
    const wide = el.scrollWidth > el.clientWidth + 1;
    const tall = el.scrollHeight > el.clientHeight + 1;
    if (el.tagName !== 'INPUT' && ((clipsX && wide) || (clipsY && tall))) {
      if (!(ellipsis && intended && !tall)) faults.push(`clipped by itself: ${describe(el)}`);
    }
    // Clipping by an ancestor that does not scroll by design.
    for (let node = el.parentElement; node && node !== document.body; node = node.parentElement) {
      const ns = getComputedStyle(node);
      if (scrollRegions.some((selector) => node.matches(selector))) {
        // Scrolled out of view is fine; before the region's start no scrolling reaches it.
        const region = node.getBoundingClientRect();
        const scale = region.width / (node.offsetWidth || region.width || 1);
        const startX = region.left + Number.parseFloat(ns.borderLeftWidth) * scale - node.scrollLeft * scale;
        const startY = region.top + Number.parseFloat(ns.borderTopWidth) * scale - node.scrollTop * scale;
        if (box.left < startX - 1 || box.top < startY - 1) faults.push(`out of reach in ${describe(node).split(' "')[0]}: ${describe(el)}`);
        break;
      }
      if (ns.overflowX === 'visible' && ns.overflowY === 'visible') continue;
      const clip = node.getBoundingClientRect();
      const scale = clip.width / (node.offsetWidth || clip.width || 1);
      const inset = (px) => Number.parseFloat(px) * scale;
      const inner = {
        left: clip.left + inset(ns.borderLeftWidth),
        right: clip.right - inset(ns.borderRightWidth),
        top: clip.top + inset(ns.borderTopWidth),
        bottom: clip.bottom - inset(ns.borderBottomWidth),
      };
      const outX = ns.overflowX !== 'visible' && (box.left < inner.left - 1 || box.right > inner.right + 1);
      const outY = ns.overflowY !== 'visible' && (box.top < inner.top - 1 || box.bottom > inner.bottom + 1);
      if ((outX || outY) && !(intended && !outY)) {
        faults.push(`clipped by ${describe(node).split(' "')[0]}: ${describe(el)}`);
        break;
      }
    }
    // One line where the design has one.
    const lineHeight = Number.parseFloat(style.lineHeight) || Number.parseFloat(style.fontSize) * 1.25;
    const single = singleLine.find((selector) => el.closest(selector));
    if (single) {
      const scale = el.getBoundingClientRect().width / (el.offsetWidth || 1) || 1;
      if (box.height > lineHeight * scale * 1.5) faults.push(`wraps (${single}): ${describe(el)}`);
    }
    // Contrast, unless the control is disabled (it is not meant to be read as active).
    if (el.closest(':disabled, [aria-disabled="true"]')) continue;
    const color = parse(style.color);
    color[3] *= opacityOf(el);
    const size = Number.parseFloat(style.fontSize);
    const bold = Number(style.fontWeight) >= 700;
    const needed = size >= 24 || (bold && size >= 18.66) ? 3 : 4.5;
    const x = Math.min(innerWidth - 1, Math.max(0, (box.left + box.right) / 2));
    const y = Math.min(innerHeight - 1, Math.max(0, (box.top + box.bottom) / 2));
    const worst = Math.min(...backgroundsAt(el, x, y).map((bg) => ratio(over(color, bg), bg)));
    if (worst + 0.005 < needed) {
      faults.push(`contrast ${worst.toFixed(2)}:1 < ${needed}:1 (${style.color}): ${describe(el)}`);
    }
  }
  // A field's hint shows whole while the field is empty, measured in a copy of its text set in
  // the field's own font next to it.
  for (const field of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
    if (field.value !== '' || hiddenByStyle(field)) continue;
    const box = field.getBoundingClientRect();
    if (!inViewport(box)) continue;
    const style = getComputedStyle(field);
    const hint = getComputedStyle(field, '::placeholder');
    const copy = document.createElement('span');
    copy.textContent = field.placeholder;
    Object.assign(copy.style, {
      position: 'absolute',
      visibility: 'hidden',
      whiteSpace: 'pre',
      font: `${hint.fontStyle} ${hint.fontWeight} ${hint.fontSize} ${hint.fontFamily}`,
      letterSpacing: hint.letterSpacing,
    });
    field.parentElement.append(copy);
    const width = copy.offsetWidth;
    copy.remove();
    const room = field.clientWidth - Number.parseFloat(style.paddingLeft) - Number.parseFloat(style.paddingRight);
    if (width > room + 1) faults.push(`hint clipped (${Math.round(width)} in ${Math.round(room)}): ${describe(field)} "${field.placeholder}"`);
  }

  // A card over the view never hides the form fields the user must see to act on it.
  for (const card of document.querySelectorAll('.notice-card')) {
    if (hiddenByStyle(card)) continue;
    const c = card.getBoundingClientRect();
    for (const field of document.querySelectorAll('input, textarea, select')) {
      if (card.contains(field) || hiddenByStyle(field)) continue;
      const f = field.getBoundingClientRect();
      if (f.width === 0 || f.height === 0) continue;
      const overlap = Math.min(c.right, f.right) - Math.max(c.left, f.left) > 1 && Math.min(c.bottom, f.bottom) - Math.max(c.top, f.top) > 1;
      if (overlap) faults.push(`covered by ${describe(card).split(' "')[0]}: ${describe(field)}`);
    }
  }
  return faults;
}

// Fails with every fault of the current state, naming the view, the theme and the language.
export async function expectLegible(page, view, theme, locale) {
  const faults = await page.evaluate(readLegibility, {
    ellipses: INTENDED_ELLIPSES,
    scrollRegions: SCROLL_REGIONS,
    singleLine: SINGLE_LINE,
  });
  assert.deepEqual(faults, [], `${view} ${theme} ${locale}: text a user cannot read`);
}
