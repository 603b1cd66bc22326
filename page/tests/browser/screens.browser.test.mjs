// The screenshot sets and the accessibility sweep of the workspace views the other files do not
// walk in every theme and language: home, nodes, products, store, settings and the checker, in
// dark and light and in en-US, zh-CN and ru-RU (with the nodes view's search and its empty list),
// and home at 300×600 and 800×900 for the scaling; keyboard focus, the checker's keys and the
// search field's cross.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  expectClean,
  openAppPage,
  saveScreenshot,
  setPreferences,
  signIn,
  startStack,
  stopStack,
  sweepAccessibility,
  tabTo,
  textOf,
} from './harness.mjs';
import { CATALOG, EMAIL, PASSWORD, backHome, loginAnswer, restoreLook, sampleNodes, samplePackage, usagePackage } from './workspace.mjs';

const STORE_PRODUCTS = [
  {
    pid: 11,
    name: 'Starter',
    description: '<p>Fast nodes for everyday use</p><ul><li>200 GB a month</li><li>12 locations</li></ul>',
    average_monthly_price: '9.5',
    pricing: { USD: { monthly: '9.50' } },
  },
  {
    pid: 12,
    translations: { english: { name: 'Premium', description: '<p>Every location, <strong>no limits</strong></p>' } },
    average_monthly_price: 19,
    pricing: { USD: {} },
  },
];

// Each view: the home buttons (by dictionary key) that lead to it, and what is drawn once it is in.
const VIEWS = [
  {
    name: 'nodes',
    open: ['home.node.selectorAria'],
    ready: '.nodes-screen .node-row',
    // The search state: US by its code, AU by its English name.
    also: async (page, theme, locale) => {
      await page.locator('.nodes-search-toggle').click();
      await page.locator('.nodes-search-input').fill('us');
      await page.waitForFunction(() => document.querySelectorAll('.nodes-screen .node-row').length === 2);
      await saveScreenshot(page, 'nodes-search', theme, locale);
      // A search that matches nothing: the empty list.
      await page.locator('.nodes-search-input').fill('zzzz');
      await page.waitForFunction(() => document.querySelectorAll('.nodes-screen .node-row').length === 0);
      await saveScreenshot(page, 'nodes-empty', theme, locale);
    },
  },
  { name: 'products', open: ['home.product.selectorAria'], ready: '.products-screen .product-card' },
  { name: 'store', open: ['home.product.selectorAria', 'products.store.aria'], ready: '.store-screen .store-card' },
  // Drawn once the usage region's flags are in.
  { name: 'settings', open: ['home.settings.aria'], ready: '.settings-screen .settings-list img.settings-option-flag__image' },
  { name: 'checker', open: ['home.checker.aria'], ready: '.checker-screen .checker-scroll' },
];

let fakes;
let browser;
let harness;

before(async () => {
  ({ fakes, browser, harness } = await startStack());
  const pkg = { ...usagePackage(), ...samplePackage(1001, 11, sampleNodes(8)) };
  await fakes.answerSuccess('login', { ...loginAnswer([pkg]), purchasable_products: { products: CATALOG } });
  await fakes.answerSuccess('getproducts', { products: STORE_PRODUCTS, totalresults: 2 });
  const { page } = await openAppPage(browser, harness);
  await signIn(page, EMAIL, PASSWORD);
  // The global mode shows the node card that leads to the nodes view.
  await page.evaluate(() => window.app.selection.set({ modeKey: 'mode.global' }));
  await page.close();
});

after(async () => {
  await restoreLook(browser, harness);
  await stopStack({ fakes, browser, harness });
});

async function homePage(theme, locale, viewport) {
  const opened = await openAppPage(browser, harness, { colorScheme: theme, viewport });
  await setPreferences(opened.page, { theme, language: locale });
  await opened.page.reload();
  await opened.page.locator('.home-screen').waitFor();
  return opened;
}

describe('workspace views in every theme and language', () => {
  for (const theme of ['dark', 'light']) {
    for (const locale of ['en-US', 'zh-CN', 'ru-RU']) {
      it(`${theme} ${locale}`, async () => {
        const sweep = theme === 'dark' && locale === 'en-US';
        const { page, problems } = await homePage(theme, locale);
        await saveScreenshot(page, 'home', theme, locale);
        if (sweep) await sweepAccessibility(page, { scope: '.home-screen', label: 'home' });
        for (const view of VIEWS) {
          for (const key of view.open) {
            await page.getByRole('button', { name: textOf(locale, key), exact: true }).first().click();
          }
          await page.locator(view.ready).first().waitFor();
          await saveScreenshot(page, view.name, theme, locale);
          await view.also?.(page, theme, locale);
          if (sweep) {
            await sweepAccessibility(page, { scope: `.${view.name}-screen`, label: view.name });
          }
          await backHome(page);
        }
        await expectClean(page, problems);
        await page.close();
      });
    }
  }

  it('shows keyboard focus, scrolls the checker by keys and draws the search cross in the tokens', async () => {
    for (const theme of ['dark', 'light']) {
      const { page, problems } = await homePage(theme, 'en-US');
      // Every control Tab reaches on home wears the workspace's ring.
      const rings = [];
      for (let i = 0; i < 14; i += 1) {
        await page.keyboard.press('Tab');
        rings.push(
          await page.evaluate(() => {
            const el = document.activeElement;
            // Past the last control the focus is the document's again, with no ring to draw.
            if (el === document.body) return { name: '', outline: '' };
            const style = getComputedStyle(el);
            return { name: el.getAttribute('aria-label') || el.textContent.trim(), outline: `${style.outlineStyle} ${style.outlineWidth}` };
          }),
        );
      }
      const unringed = rings.filter((ring) => ring.name && ring.outline !== 'solid 2px');
      assert.deepEqual(unringed, [], `${theme}: focused controls without a ring`);

      // The checker's results take the focus and scroll with the keys.
      await page.getByRole('button', { name: textOf('en-US', 'home.checker.aria'), exact: true }).click();
      const results = page.locator('.checker-screen .checker-scroll');
      await results.waitFor();
      await page.locator('.checker-screen .checker-item').first().waitFor();
      await tabTo(page, textOf('en-US', 'checker.content.aria'));
      const before = await results.evaluate((el) => ({ top: el.scrollTop, room: el.scrollHeight - el.clientHeight }));
      assert.ok(before.room > 0, `${theme}: the checker's results overflow their region`);
      await page.keyboard.press('PageDown');
      await page.waitForFunction(() => document.querySelector('.checker-scroll').scrollTop > 0);
      await backHome(page);

      // The clear cross of the search field in the theme's icon colour, not the webview's own.
      await page.getByRole('button', { name: textOf('en-US', 'home.node.selectorAria'), exact: true }).first().click();
      await page.locator('.nodes-search-toggle').click();
      await page.locator('.nodes-search-input').fill('us');
      // The cross is a pseudo-element: its pixels tell its colour. None of them has a hue (the
      // icon tokens are greys), where the webview's own cross is blue.
      const field = await page.locator('.nodes-search-input').boundingBox();
      const shot = await page.screenshot({
        clip: { x: field.x + field.width - 48, y: field.y + field.height / 2 - 10, width: 36, height: 20 },
      });
      const hued = await page.evaluate(async (png) => {
        const image = new Image();
        image.src = `data:image/png;base64,${png}`;
        await image.decode();
        const canvas = new OffscreenCanvas(image.width, image.height);
        const context = canvas.getContext('2d');
        context.drawImage(image, 0, 0);
        const { data } = context.getImageData(0, 0, image.width, image.height);
        let count = 0;
        for (let i = 0; i < data.length; i += 4) {
          const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
          if (Math.max(r, g, b) - Math.min(r, g, b) > 40) count += 1;
        }
        return count;
      }, shot.toString('base64'));
      assert.equal(hued, 0, `${theme}: the search field's cross has coloured pixels`);
      await backHome(page);
      await expectClean(page, problems);
      await page.close();
    }
  });

  it('scales home to 300×600 and 800×900', async () => {
    for (const theme of ['dark', 'light']) {
      for (const [width, height] of [
        [300, 600],
        [800, 900],
      ]) {
        const { page, problems } = await homePage(theme, 'en-US', { width, height });
        const canvas = await page.locator('.app-fitted-canvas').boundingBox();
        // The design canvas keeps its 400 by 720 proportions inside the window.
        assert.ok(canvas.width <= width + 0.5 && canvas.height <= height + 0.5, JSON.stringify(canvas));
        // The sliding stack's window, measured under the canvas's scale, still holds the package card.
        const cut = await page.evaluate(() => {
          const stack = document.querySelector('.home-bottom-stack').getBoundingClientRect();
          const slot = document.querySelector('.home-package-slot').getBoundingClientRect();
          return slot.bottom - stack.bottom;
        });
        assert.ok(cut <= 0.5, `${width}x${height}: the package card is cut by ${cut} pixels`);
        await saveScreenshot(page, `home-${width}x${height}`, theme, 'en-US');
        await expectClean(page, problems);
        await page.close();
      }
    }
  });
});
