// The nodes, products and store views in Chromium against the real back end: search, latency
// tests through the running stand-in engine, picks that save the selection, and orders through
// the signed-in cart link.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { openAppPage, saveScreenshot, setPreferences, startStack, stopStack } from './harness.mjs';
import { EVERY_LOOK, expectClean, focusedName, loadInLook, loginAnswer, recordChannels, samplePackage, sampleNodes, signIn } from './workspace.mjs';

const NODES = sampleNodes(12);
// Every node answers the latency test with its own delay; the last one not at all.
const DELAYS = Object.fromEntries(NODES.map((node, i) => [node.id, i === 11 ? 'fail' : 60 + i * 230]));
const PACKAGES = [samplePackage(501, 11, NODES), samplePackage(502, 12, NODES.slice(0, 3))];
const STORE_PRODUCTS = [
  {
    pid: 11,
    name: 'Starter',
    description: '<p>Fast <b>nodes</b> for <i>everyday</i> use</p><ul><li>200 GB a month</li><li>12 locations</li></ul><script>window.__storeScript = 1</script><img src="x" onerror="window.__storeImage = 1"><a href="https://evil.example/">site</a>',
    average_monthly_price: '9.5',
    pricing: { USD: { monthly: '9.50' } },
  },
  {
    pid: '12',
    translations: { english: { name: 'Premium', description: '<p onclick="window.__storeClick = 1">Every location, <strong>no limits</strong></p>' } },
    average_monthly_price: 19,
    pricing: { USD: {} },
  },
];

let fakes;
let browser;
let harness;

before(async () => {
  ({ fakes, browser, harness } = await startStack({
    prepare: (fakes) => fakes.serveEngine({ delay: DELAYS }),
  }));
  await fakes.answerSuccess('login', loginAnswer(PACKAGES));
  const { page } = await openAppPage(browser, harness);
  await signIn(page);
  await page.evaluate(() => window.app.selection.set({ modeKey: 'mode.global' }));
  await page.evaluate(() => window.app.settings.set({ proxyMode: 'system-proxy' }));
  await page.close();
});

after(() => stopStack({ fakes, browser, harness }));

const rowNames = (page) =>
  page.getByRole('list', { name: 'Node list' }).getByRole('button').evaluateAll((rows) => rows.map((row) => row.getAttribute('aria-label')));

async function openNodes(page) {
  await page.getByRole('button', { name: 'Choose a node' }).click();
  await page.getByRole('main', { name: 'Nodes' }).waitFor();
}

describe('nodes', () => {
  it('searches by name, tag and country, and hiding the field brings every node back', async () => {
    const { page, problems } = await openAppPage(browser, harness);
    await openNodes(page);
    await page.locator('.nodes-flag-image').first().waitFor();
    assert.equal((await rowNames(page)).length, 12);
    await page.getByRole('button', { name: 'Show search' }).focus();
    await page.keyboard.press('Enter');
    assert.equal(await focusedName(page), 'Search nodes');
    await page.keyboard.type('us');
    // US by its code, AU by its English name.
    assert.deepEqual(await rowNames(page), ['Select node Los Angeles', 'Select node Sydney']);
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    await page.keyboard.type('德国');
    assert.deepEqual(await rowNames(page), ['Select node Frankfurt']);
    const field = await page.evaluate(() => {
      const input = document.querySelector('.nodes-search-input');
      return [input.getBoundingClientRect().height, getComputedStyle(input).borderTopLeftRadius];
    });
    assert.deepEqual(field, [50, '12px']);
    await page.keyboard.type('zz');
    await page.getByText('No Matching Nodes').waitFor();
    await page.getByRole('button', { name: 'Hide search' }).click();
    assert.equal((await rowNames(page)).length, 12);
    await expectClean(page, problems);
    await page.close();
  });

  it('tests 12 nodes in calls of 5, 5 and 2 through the running engine, rows filling in', async () => {
    const { page, problems } = await openAppPage(browser, harness);
    const channels = recordChannels(page);
    await page.getByRole('button', { name: /^Connection status / }).click();
    await page.waitForFunction(() => document.querySelector('.home-status-ring')?.getAttribute('aria-pressed') === 'true', null, {
      timeout: 60_000,
    });
    await openNodes(page);
    const batches = [];
    page.on('request', (request) => {
      if (!request.url().endsWith('/__harness/ipc')) return;
      const text = request.postData() ?? '';
      if (!text.includes('nodeLatency:test')) return;
      const ids = text.match(/n\d\d/g) ?? [];
      batches.push([...new Set(ids)]);
    });
    await page.getByRole('button', { name: 'Test latency' }).focus();
    await page.keyboard.press('Space');
    await page.getByRole('button', { name: 'Test latency' }).waitFor({ timeout: 60_000 });
    await page.locator('.node-latency').nth(11).waitFor();
    assert.deepEqual(batches.map((ids) => ids.length), [5, 5, 2]);
    assert.deepEqual(batches.flat(), NODES.map((node) => node.id));
    assert.ok(channels.includes('nodeLatency:syncTray'));
    const chips = await page.locator('.node-latency').allTextContents();
    assert.equal(chips[0], '60 ms');
    assert.equal(chips[11], '--');
    // Down to where the slower bands and the unanswered node show.
    await page.getByRole('button', { name: 'Select node Seoul' }).evaluate((row) => row.scrollIntoView({ block: 'center' }));
    await saveScreenshot(page, 'nodes-latency', 'dark', 'en-US');
    // The same test in the other themes and languages: the look is read at start, so the page
    // loads again in each, and the view and its test are reached through their places.
    for (const [theme, locale] of EVERY_LOOK) {
      if (theme === 'dark' && locale === 'en-US') continue;
      await loadInLook(page, theme, locale);
      await page.locator('button.home-node-card').click();
      await page.locator('.nodes-test-button:not(.nodes-test-button--testing)').click();
      await page.locator('.nodes-test-button--testing').waitFor({ state: 'detached', timeout: 60_000 });
      await page.locator('.node-latency').nth(11).waitFor();
      await page.locator('.nodes-screen .node-row').nth(9).evaluate((row) => row.scrollIntoView({ block: 'center' }));
      await saveScreenshot(page, 'nodes-latency', theme, locale);
    }
    await page.emulateMedia({ reducedMotion: 'reduce', colorScheme: 'dark' });
    await setPreferences(page, { theme: 'system', language: 'en-US' });
    await page.reload();
    await openNodes(page);
    await page.getByRole('button', { name: 'Show search' }).click();
    await page.keyboard.type('us');
    await saveScreenshot(page, 'nodes-search', 'dark', 'en-US');
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('button', { name: /^Connection status / }).click();
    await page.waitForFunction(() => document.querySelector('.home-status-ring')?.getAttribute('aria-pressed') === 'false', null, {
      timeout: 30_000,
    });
    await expectClean(page, problems);
    await page.close();
  });

  it('centres and focuses the selected row, and a pick saves it and returns home', async () => {
    const { page, problems } = await openAppPage(browser, harness);
    await page.evaluate(() => window.app.selection.set({ nodeId: 'n06' }));
    await page.reload();
    await openNodes(page);
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Select node Paris');
    const centred = await page.evaluate(() => {
      const list = document.querySelector('.nodes-list').getBoundingClientRect();
      const row = document.activeElement.getBoundingClientRect();
      return Math.abs(row.top + row.height / 2 - (list.top + list.height / 2));
    });
    assert.ok(centred < 2, String(centred));
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.getByRole('main', { name: 'Home' }).waitFor();
    const saved = await page.evaluate(() => window.app.selection.get());
    assert.equal(saved.data.nodeId, 'n07');
    await expectClean(page, problems);
    await page.close();
  });
});

describe('products and store', () => {
  it('marks the selected package, and a pick saves the package with no node and returns home', async () => {
    const { page, problems } = await openAppPage(browser, harness);
    await page.getByRole('button', { name: 'Choose a package' }).click();
    await page.getByRole('main', { name: 'My packages' }).waitFor();
    assert.equal(await page.locator('.products-row.selectable-card--active').count(), 1);
    assert.match(await page.locator('.products-row.selectable-card--active').textContent(), /Starter/);
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.product-card-donut')).width), '66px');
    await saveScreenshot(page, 'products', 'dark', 'en-US');
    await page.locator('.products-row').nth(1).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('main', { name: 'Home' }).waitFor();
    const saved = await page.evaluate(() => window.app.selection.get());
    assert.equal(saved.data.productSid, 502);
    assert.equal(saved.data.nodeId, 'n01');
    await expectClean(page, problems);
    await page.close();
  });

  it('loads once when opened twice quickly, orders through the cart link and returns to its opener', async () => {
    await fakes.answerSuccess('getproducts', { products: STORE_PRODUCTS, totalresults: 2 });
    await fakes.answerSuccess('getautoauth', {
      client_id: 12,
      access_token: 'token-1',
      autoauth_url: 'https://127.0.0.1:9/cart.php?a=add&pid=12&token=token-1',
      redirect_path: 'cart.php?a=add&pid=12',
    });
    const { page, problems } = await openAppPage(browser, harness);
    await page.getByRole('button', { name: 'Choose a package' }).click();
    await fakes.clearRequests();
    await page.getByRole('main', { name: 'My packages' }).waitFor();
    // Both openings happen before the first answer can arrive.
    // Both openings happen before the first answer can arrive: React commits a click's update
    // in a microtask, the answer comes in a later task.
    await page.evaluate(async () => {
      const commit = async () => {
        for (let i = 0; i < 5; i += 1) await Promise.resolve();
      };
      document.querySelector('.products-store-button').click();
      await commit();
      document.querySelector('.store-header .app-topbar-back-button').click();
      await commit();
      document.querySelector('.products-store-button').click();
    });
    await page.getByRole('list', { name: 'Product list' }).waitFor();
    const requests = await fakes.requests();
    assert.equal(requests.filter((r) => r.action === 'getproducts').length, 1);

    const starter = page.getByRole('article', { name: 'Product Starter' });
    assert.match(await starter.textContent(), /Avg\/mo 9\.50 USD/);
    assert.equal(await starter.locator('.store-card__description').evaluate((el) => el.innerHTML),
      '<p>Fast <b>nodes</b> for <i>everyday</i> use</p><ul><li>200 GB a month</li><li>12 locations</li></ul>site');
    assert.deepEqual(await page.evaluate(() => [window.__storeScript, window.__storeImage]), [undefined, undefined]);
    await page.locator('.store-card p').nth(1).click();
    assert.equal(await page.evaluate(() => window.__storeClick), undefined);
    await saveScreenshot(page, 'store', 'dark', 'en-US');

    const premium = page.getByRole('article', { name: 'Product Premium' });
    await premium.getByRole('button', { name: 'Order this product' }).focus();
    await page.keyboard.press('Enter');
    for (let i = 0; i < 50 && harness.openerCalls().length === 0; i += 1) await page.waitForTimeout(100);
    assert.deepEqual(harness.openerCalls(), ['https://127.0.0.1:9/cart.php?a=add&pid=12&token=token-1']);
    const order = (await fakes.requests()).find((r) => r.action === 'getautoauth');
    assert.match(decodeURIComponent(JSON.stringify(order)), /cart\.php\?a=add&pid=12/);
    await premium.getByRole('button', { name: 'Order this product' }).waitFor();

    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('main', { name: 'My packages' }).waitFor();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('main', { name: 'Home' }).waitFor();
    await expectClean(page, problems);
    await page.close();
  });
});
