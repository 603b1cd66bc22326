// The embedded page's style sheet, icon font and flag pictures in Chromium through the harness:
// computed styles of probe elements, the font faces read back from the served bytes, and the
// flag modules loaded the way the page loads them.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fontCodePoints } from '../../build/fontCmap.mjs';
import { expectClean, openHarnessPage, startBrowser, startHarness } from './harness.mjs';

const require = createRequire(import.meta.url);
const SCREENSHOTS = process.env.TALOMA_SCREENSHOT_DIR || path.join(tmpdir(), 'taloma-page-screenshots');

let harness;
let browser;
let initScript;

before(async () => {
  harness = await startHarness();
  initScript = await (await fetch(`${harness.origin}/__harness/init.js`)).text();
  browser = await startBrowser();
  mkdirSync(SCREENSHOTS, { recursive: true });
});

after(async () => {
  await browser?.stop();
  const ended = await harness?.stop();
  assert.equal(ended?.code, 0, 'the harness ends cleanly');
});

// The page, once its own start-up is over: the sign-in view is shown and the settings it read
// have been applied, so the probes below are not overwritten by the page.
async function openSettledPage(viewport) {
  const opened = await openHarnessPage(browser, harness, initScript, viewport);
  await opened.page.waitForSelector('.login-screen');
  await opened.page.evaluate(() => window.app.settings.get());
  await opened.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
  return opened;
}

async function builtFile(relative, base = `${harness.origin}/index.html`) {
  const url = new URL(relative, base);
  const res = await fetch(url);
  assert.equal(res.status, 200, url.href);
  return { url: url.href, res };
}

async function mainScriptAndSheet() {
  const html = await (await builtFile('./index.html')).res.text();
  const script = /<script type="module" crossorigin src="([^"]+)"/.exec(html)[1];
  const sheet = /<link rel="stylesheet" crossorigin href="([^"]+)"/.exec(html)[1];
  const scriptFile = await builtFile(script);
  const sheetFile = await builtFile(sheet);
  return {
    scriptText: await scriptFile.res.text(),
    sheetUrl: sheetFile.url,
    sheetText: await sheetFile.res.text(),
  };
}

// Sets the root's theme inputs the way the page's script does, then reads computed values of
// probe elements that use the given properties.
async function probe(page, { theme, primary, rgb }, probes) {
  return page.evaluate(
    ({ theme, primary, rgb, probes }) => {
      const root = document.documentElement;
      if (theme === undefined) root.removeAttribute('data-theme');
      else root.setAttribute('data-theme', theme);
      if (primary) {
        root.style.setProperty('--app-primary-color', primary);
        root.style.setProperty('--app-primary-rgb', rgb);
      } else {
        root.style.removeProperty('--app-primary-color');
        root.style.removeProperty('--app-primary-rgb');
      }
      const out = {};
      for (const [name, { className, property, value, read }] of Object.entries(probes)) {
        const el = document.createElement('div');
        if (className) el.className = className;
        if (property) el.style.setProperty(property, value);
        document.body.appendChild(el);
        out[name] = getComputedStyle(el).getPropertyValue(read ?? property);
        el.remove();
      }
      return out;
    },
    { theme, primary, rgb, probes },
  );
}

// Channels 0..255 and alpha 0..1 from a computed colour, in any of the forms Chromium prints.
function channels(text) {
  let m = /^rgba?\(([\d.]+), ([\d.]+), ([\d.]+)(?:, ([\d.]+))?\)$/.exec(text);
  if (m) return [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]];
  m = /^color\(srgb ([\d.]+) ([\d.]+) ([\d.]+)(?: \/ ([\d.]+))?\)$/.exec(text);
  if (m) return [m[1] * 255, m[2] * 255, m[3] * 255, m[4] === undefined ? 1 : +m[4]];
  throw new Error(`unreadable colour ${text}`);
}

function hex(h, alpha = 1) {
  return [1, 3, 5].map((i) => Number.parseInt(h.slice(i, i + 2), 16)).concat(alpha);
}

function mix(a, share, b) {
  return a.map((v, i) => (i === 3 ? 1 : v * share + b[i] * (1 - share)));
}

function assertColour(actual, expected, label) {
  const got = channels(actual);
  assert.ok(
    got.every((v, i) => Math.abs(v - expected[i]) <= (i === 3 ? 0.005 : 0.6)),
    `${label}: ${actual} is not ${JSON.stringify(expected)}`,
  );
}

const colourProbe = (token) => ({ property: 'color', value: `var(${token})`, read: 'color' });

describe('design tokens in Chromium', () => {
  const TEXT_COLOURS = {
    '--color-bg-root': { dark: hex('#0b0f14'), light: hex('#e8eef3') },
    '--color-text-primary': { dark: hex('#f2f5f8'), light: hex('#18232c') },
    '--color-text-heading': { dark: hex('#f0f4f8'), light: hex('#1e2a34') },
    '--color-text-white': { dark: hex('#ffffff'), light: hex('#ffffff') },
    '--color-text-secondary': { dark: [197, 204, 212, 0.9], light: [55, 67, 79, 0.86] },
    // The light muted text is more opaque than the table's .72, so small text reads at 4.5:1.
    '--color-text-muted': { dark: [187, 195, 204, 0.82], light: [66, 78, 90, 0.9] },
    '--card-shell-background': { dark: [23, 28, 35, 0.74], light: [255, 255, 255, 0.72] },
  };

  it('switches every colour with data-theme "light" and stays dark without it or for another value', async () => {
    const { page, problems } = await openSettledPage({ width: 400, height: 720 });
    const probes = Object.fromEntries(Object.keys(TEXT_COLOURS).map((t) => [t, colourProbe(t)]));
    probes.scheme = { read: 'color-scheme' };
    for (const [theme, set] of [[undefined, 'dark'], ['light', 'light'], ['auto', 'dark'], ['dark', 'dark']]) {
      const got = await probe(page, { theme }, probes);
      for (const [token, expected] of Object.entries(TEXT_COLOURS)) {
        assertColour(got[token], expected[set], `${token} with data-theme ${theme}`);
      }
      assert.equal(
        await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme),
        set,
        `colour scheme with data-theme ${theme}`,
      );
      assertColour(
        await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
        TEXT_COLOURS['--color-bg-root'][set],
        `body background with data-theme ${theme}`,
      );
    }
    await expectClean(page, problems);
    await page.close();
  });

  it('derives every accent from the theme colour: tints in the dark theme, shades in the light one', async () => {
    const { page, problems } = await openSettledPage({ width: 400, height: 720 });
    const probes = {
      primary: colourProbe('--color-accent-primary'),
      alpha20: colourProbe('--color-accent-alpha-20'),
      bg: colourProbe('--color-accent-bg'),
      secondary: colourProbe('--color-accent-secondary'),
      softStrong: colourProbe('--color-accent-soft-strong'),
      selected: colourProbe('--color-selectable-active-border'),
    };
    const brand = await probe(page, {}, probes);
    assertColour(brand.primary, hex('#1fe996'), 'the brand colour by default');

    const purple = hex('#7c3aed');
    const white = hex('#ffffff');
    const expected = {
      dark: { secondary: mix(purple, 0.96, white), softStrong: mix(purple, 0.24, white) },
      light: { secondary: mix(purple, 0.86, hex('#103225')), softStrong: mix(purple, 0.7, hex('#173a2d')) },
    };
    for (const theme of ['dark', 'light']) {
      const got = await probe(page, { theme, primary: '#7c3aed', rgb: '124 58 237' }, probes);
      assertColour(got.primary, purple, `${theme} accent`);
      assertColour(got.alpha20, [124, 58, 237, 0.2], `${theme} accent at 20%`);
      assertColour(got.bg, [124, 58, 237, 0.2], `${theme} accent background`);
      assertColour(got.selected, [124, 58, 237, 0.8], `${theme} selected border`);
      assertColour(got.secondary, expected[theme].secondary, `${theme} secondary mix`);
      assertColour(got.softStrong, expected[theme].softStrong, `${theme} soft-strong mix`);
    }
    // Lighter than the theme colour in the dark set, darker in the light set.
    const dark = await probe(page, { theme: 'dark', primary: '#7c3aed', rgb: '124 58 237' }, probes);
    const light = await probe(page, { theme: 'light', primary: '#7c3aed', rgb: '124 58 237' }, probes);
    const sum = (c) => channels(c).slice(0, 3).reduce((a, b) => a + b, 0);
    assert.ok(sum(dark.softStrong) > sum(dark.primary) && sum(light.softStrong) < sum(light.primary));
    await expectClean(page, problems);
    await page.close();
  });

  // [probe, property read, value at 400x720 (short window), value at 400x800]
  const SIZES = [
    ['title-2', { property: 'font-size', value: 'var(--font-size-title-2)' }, '22.5px', '24.48px'],
    ['title-4', { property: 'font-size', value: 'var(--font-size-title-4)' }, '17.64px', '18.72px'],
    ['body-1', { property: 'font-size', value: 'var(--font-size-body-1)' }, '18px', '19.8px'],
    ['text-4', { property: 'font-size', value: 'var(--font-size-text-4)' }, '9.9px', '10.8px'],
    ['card padding', { className: 'card-shell', read: 'padding' }, '10px 12px', '12px 14px'],
    ['card radius', { className: 'card-shell', read: 'border-radius' }, '12px', '12px'],
    ['leading slot', { className: 'card-leading-slot', read: 'width' }, '84px', '96px'],
    ['radius md', { property: 'border-radius', value: 'var(--radius-md)' }, '8px', '8px'],
    ['radius pill', { property: 'border-radius', value: 'var(--radius-pill)' }, '999px', '999px'],
    ['radius circle', { property: 'border-radius', value: 'var(--radius-circle)' }, '50%', '50%'],
    ['dialog radius', { className: 'confirm-dialog', read: 'border-radius' }, '14px', '14px'],
    ['dialog width', { className: 'confirm-dialog', read: 'max-width' }, '420px', '420px'],
    ['dialog padding', { className: 'confirm-dialog', read: 'padding' }, '22px 20px 18px', '22px 20px 18px'],
    ['top bar', { className: 'app-topbar', read: 'min-height' }, '64px', '64px'],
    ['overlay duration', { property: 'transition-duration', value: 'var(--motion-duration-overlay)' }, '0.14s', '0.14s'],
    ['mask level', { className: 'confirm-dialog-mask', read: 'z-index' }, '100', '100'],
    ['mask blur', { className: 'confirm-dialog-mask', read: 'backdrop-filter' }, 'blur(3px)', 'blur(3px)'],
    ['mask position', { className: 'confirm-dialog-mask', read: 'position' }, 'fixed', 'fixed'],
    ['notice layer lets clicks through', { className: 'notice-card-layer', read: 'pointer-events' }, 'none', 'none'],
    ['notice card takes clicks', { className: 'notice-card', read: 'pointer-events' }, 'auto', 'auto'],
  ];

  it('uses the short-window sizes at 400 by 720 and the normal ones at 400 by 800', async () => {
    for (const [height, column] of [[720, 2], [800, 3]]) {
      const { page, problems } = await openSettledPage({ width: 400, height });
      const probes = Object.fromEntries(SIZES.map(([name, p]) => [name, p]));
      const got = await probe(page, {}, probes);
      for (const row of SIZES) {
        assert.equal(got[row[0]], row[column], `${row[0]} at 400x${height}`);
      }
      assertColour(
        (await probe(page, {}, { mask: { className: 'confirm-dialog-mask', read: 'background-color' } })).mask,
        [4, 8, 12, 0.64],
        'the mask colour',
      );
      const body = await page.evaluate(() => {
        const style = getComputedStyle(document.body);
        return { select: style.userSelect, font: style.fontFamily, overflow: style.overflow };
      });
      assert.deepEqual(body, {
        select: 'none',
        font: '"DIN Next", "Avenir Next", "PingFang SC", "Hiragino Sans GB", "Microsoft YaHei", sans-serif',
        overflow: 'hidden',
      });
      await expectClean(page, problems);
      await page.close();
    }
  });
});

// The glyphs of each face, as the page's views use them.
const SOLID = [
  'hashtag', 'plane-up', 'chart-simple', 'circle-nodes', 'magnifying-glass', 'user', 'check', 'xmark',
  'power-off', 'signal', 'gear', 'clock', 'download', 'lock', 'circle-half-stroke', 'pen-to-square',
  'chevron-left', 'circle-question', 'circle-info', 'arrow-up', 'arrow-down', 'minus',
  'circle-exclamation', 'fire', 'eye', 'eye-slash', 'triangle-exclamation', 'cart-shopping', 'key',
  'upload', 'globe', 'flask', 'square', 'caret-left', 'envelope', 'bolt', 'lightbulb', 'spinner',
  'rocket', 'ticket', 'sun', 'moon', 'language', 'clock-rotate-left', 'chart-line', 'server',
  'user-plus', 'window-restore', 'rotate-left', 'rotate', 'right-from-bracket', 'desktop',
  'location-dot', 'shield-halved', 'box-open', 'hand-holding-dollar', 'route', 'user-shield', 'frog',
  'money-check-dollar', 'palette', 'robot', 'wallet', 'earth-asia', 'brain', 'car-side',
  'location-crosshairs', 'gauge', 'gauge-high', 'rectangle-ad', 'ghost', 'network-wired', 'toilet-paper',
];

describe('icon font in Chromium', () => {
  it('serves three faces that hold exactly their glyphs, with font-display block', async () => {
    const metadata = JSON.parse(
      readFileSync(require.resolve('@fortawesome/fontawesome-free/metadata/icon-families.json'), 'utf8'),
    );
    const nameOf = new Map(Object.entries(metadata).map(([name, e]) => [Number.parseInt(e.unicode, 16), name]));
    const { sheetUrl, sheetText } = await mainScriptAndSheet();
    // The icon font's rules open the sheet.
    assert.ok(sheetText.startsWith('@font-face'), sheetText.slice(0, 80));

    const faces = {};
    for (const [, body] of sheetText.matchAll(/@font-face\{([^}]*)\}/g)) {
      const family = /font-family:\s*"?([^;"]+)"?/.exec(body)[1];
      const weight = /font-weight:\s*(\d+)/.exec(body)[1];
      assert.match(body, /font-display:\s*block/, `${family} ${weight}`);
      const src = /src:\s*url\(([^)]+)\)/.exec(body)[1].replace(/^"|"$/g, '');
      let bytes;
      let stored;
      if (src.startsWith('data:font/woff2;base64,')) {
        bytes = Buffer.from(src.slice('data:font/woff2;base64,'.length), 'base64');
        stored = 'data URL';
      } else {
        const { url, res } = await builtFile(src, sheetUrl);
        assert.match(url, /\/assets\/[^/]+-[A-Za-z0-9_-]{8}\.woff2$/);
        assert.equal(res.headers.get('content-type'), 'font/woff2');
        bytes = Buffer.from(await res.arrayBuffer());
        stored = 'file';
      }
      const names = (await fontCodePoints(bytes)).map((cp) => nameOf.get(cp) ?? cp.toString(16));
      faces[`${family} ${weight}`] = { stored, names: names.sort() };
    }
    assert.deepEqual(faces, {
      'Taloma Icons 900': { stored: 'file', names: [...SOLID].sort() },
      'Taloma Icons 400': { stored: 'data URL', names: ['circle-check'] },
      'Taloma Brands 400': { stored: 'data URL', names: ['discord'] },
    });
  });

  it('draws a known icon from the loaded font and nothing for an unknown name', async () => {
    const { page, problems } = await openSettledPage({ width: 400, height: 720 });
    const result = await page.evaluate(async () => {
      const icon = (classes) => {
        const el = document.createElement('i');
        el.className = classes;
        el.setAttribute('aria-hidden', 'true');
        el.style.setProperty('font-size', '16px');
        document.body.appendChild(el);
        return el;
      };
      const gear = icon('fa-solid fa-gear');
      const check = icon('fa-regular fa-circle-check');
      const discord = icon('fa-brands fa-discord');
      // In Font Awesome, but not in the subset.
      const house = icon('fa-solid fa-house');
      const bogus = icon('fa-solid fa-no-such-icon');
      await document.fonts.ready;
      await Promise.all([...document.fonts].map((f) => f.load().catch(() => null)));
      const before = (el) => getComputedStyle(el, '::before').content;
      return {
        gear: before(gear),
        check: before(check),
        discord: before(discord),
        house: before(house),
        bogus: before(bogus),
        width: gear.getBoundingClientRect().width,
        faces: [...document.fonts]
          .map((f) => `${f.family.replace(/"/g, '')} ${f.weight} ${f.display} ${f.status}`)
          .sort(),
        drawsGear: document.fonts.check('900 16px "Taloma Icons"', '\uf013'),
      };
    });
    assert.deepEqual(result, {
      gear: '"\uf013"',
      check: '"\uf058"',
      discord: '"\uf392"',
      house: 'none',
      bogus: 'none',
      width: 20,
      faces: ['Taloma Brands 400 block loaded', 'Taloma Icons 400 block loaded', 'Taloma Icons 900 block loaded'],
      drawsGear: true,
    });
    await expectClean(page, problems);
    await page.close();
  });
});

describe('flag pictures in Chromium', () => {
  it('has one module per code, and "es", "fr" and "xx" load as 4:3 pictures under the policy', async () => {
    const { scriptText } = await mainScriptAndSheet();
    const modules = new Map(
      [...scriptText.matchAll(/import\("\.\/(([a-z]{2})-[A-Za-z0-9_-]{8}\.js)"\)/g)].map((m) => [m[2], m[1]]),
    );
    assert.equal(modules.size, 257);
    for (const code of ['es', 'fr', 'xx', 'un', 'gb']) assert.ok(modules.has(code), code);
    assert.ok(!modules.has('uk'));

    const { page, problems } = await openSettledPage({ width: 400, height: 720 });
    const pictures = await page.evaluate(async (files) => {
      const out = {};
      for (const [code, file] of Object.entries(files)) {
        const address = (await import(new URL(`./assets/${file}`, location.href).href)).default;
        const img = document.createElement('img');
        img.style.setProperty('width', '120px');
        img.src = address;
        document.body.appendChild(img);
        await img.decode();
        const box = img.getBoundingClientRect();
        out[code] = {
          inline: address.startsWith('data:'),
          sameOrigin: address.startsWith(location.origin),
          width: box.width,
          height: box.height,
          svg: address.startsWith('data:') ? decodeURIComponent(address.slice(address.indexOf(',') + 1)) : null,
        };
      }
      return out;
    }, { es: modules.get('es'), fr: modules.get('fr'), xx: modules.get('xx') });

    // A large picture is a page file, a small one rides inside its module; both fill 4:3.
    assert.deepEqual(
      Object.fromEntries(Object.entries(pictures).map(([code, p]) => [code, [p.inline || p.sameOrigin, p.width, p.height]])),
      { es: [true, 120, 90], fr: [true, 120, 90], xx: [true, 120, 90] },
    );
    assert.equal(pictures.es.sameOrigin, true);
    assert.equal(pictures.fr.inline, true);

    const normalise = (svg) => svg.replace(/"/g, "'").replace(/>\s+</g, '><').replace(/\s+/g, ' ').trim();
    const unknownCountry = readFileSync(require.resolve('flag-icons/flags/4x3/xx.svg'), 'utf8');
    assert.equal(normalise(pictures.xx.svg), normalise(unknownCountry));
    await expectClean(page, problems);
    await page.close();
  });
});

describe('screenshots', () => {
  // A dialog over the page with icons, flags and a progress bar, in both themes.
  it('draws the shared families', async () => {
    const { scriptText } = await mainScriptAndSheet();
    const modules = Object.fromEntries(
      [...scriptText.matchAll(/import\("\.\/(([a-z]{2})-[A-Za-z0-9_-]{8}\.js)"\)/g)].map((m) => [m[2], m[1]]),
    );
    const { page, problems } = await openSettledPage({ width: 400, height: 720 });
    await page.evaluate(async (files) => {
      const el = (tag, className, parent, text) => {
        const node = document.createElement(tag);
        if (className) node.className = className;
        if (text) node.textContent = text;
        parent.appendChild(node);
        return node;
      };
      const list = el('div', 'settings-list', document.querySelector('.app-window-content'));
      list.style.setProperty('padding', '40px 18px');
      for (const code of ['es', 'fr', 'gb', 'jp', 'un', 'xx']) {
        const card = el('div', 'card-shell card-shell--leading', list);
        const slot = el('div', 'card-leading-slot', card);
        slot.style.setProperty('overflow', 'hidden');
        slot.style.setProperty('border-radius', 'var(--radius-lg)');
        const img = el('img', '', slot);
        img.style.setProperty('width', '100%');
        img.style.setProperty('height', '100%');
        img.style.setProperty('object-fit', 'cover');
        img.src = (await import(new URL(`./assets/${files[code]}`, location.href).href)).default;
        const icons = el('div', '', card, code.toUpperCase() + ' ');
        for (const name of ['gear', 'globe', 'bolt', 'user-shield']) el('i', `fa-solid fa-${name}`, icons);
        el('i', 'fa-regular fa-circle-check', icons);
        el('i', 'fa-brands fa-discord', icons);
      }
      list.children[1].classList.add('selectable-card--active');
      const mask = el('div', 'confirm-dialog-mask', document.body);
      const dialog = el('section', 'confirm-dialog confirm-dialog--dismissable', mask);
      const close = el('button', 'confirm-dialog-close', dialog);
      el('i', 'fa-solid fa-xmark', close);
      el('h2', 'confirm-dialog-title', el('div', 'confirm-dialog-header', dialog), 'Downloading the engine');
      const body = el('div', 'confirm-dialog-body', dialog);
      el('p', 'confirm-dialog-description', body, 'The engine is being downloaded. This takes a moment.');
      const progress = el('div', 'confirm-dialog-progress', body);
      el('div', 'confirm-dialog-progress-fill', el('div', 'confirm-dialog-progress-track', progress)).style.setProperty(
        'width',
        '42%',
      );
      el('div', 'confirm-dialog-progress-label', progress, '4.2 MB / 10 MB');
      const actions = el('div', 'confirm-dialog-actions', dialog);
      el('button', 'confirm-dialog-button confirm-dialog-button--cancel', actions, 'Cancel');
      el('button', 'confirm-dialog-button confirm-dialog-button--confirm confirm-dialog-button--confirm-accent', actions, 'Confirm');
      el('span', 'loading-spinner', actions);
      await Promise.all([...document.images].map((img) => img.decode()));
      await document.fonts.ready;
      // Let the mask and the card finish entering; the spinner turns forever.
      const entering = document.getAnimations().filter((a) => a.effect.getTiming().iterations !== Infinity);
      await Promise.all(entering.map((a) => a.finished));
    }, modules);
    await page.screenshot({ path: path.join(SCREENSHOTS, 'design-dark.png') });
    await page.evaluate(() => {
      const root = document.documentElement;
      root.setAttribute('data-theme', 'light');
      root.style.setProperty('--app-primary-color', '#7c3aed');
      root.style.setProperty('--app-primary-rgb', '124 58 237');
    });
    await page.evaluate(async () => {
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const changing = document.getAnimations().filter((a) => a.effect.getTiming().iterations !== Infinity);
      await Promise.all(changing.map((a) => a.finished));
    });
    await page.screenshot({ path: path.join(SCREENSHOTS, 'design-light-color4.png') });
    await expectClean(page, problems);
    await page.close();
  });
});
