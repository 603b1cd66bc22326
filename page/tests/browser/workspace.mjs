// Helpers of the workspace views' browser tests: accounts with packages and usage, signing in through
// the sign-in view, and the checks every test ends with.
import assert from 'node:assert/strict';
import { expectClean, focusedName, ipcChannel, openAppPage, saveScreenshot, setPreferences, signIn as signInAs, tabTo } from './harness.mjs';

export const EMAIL = 'ann@example.com';
export const PASSWORD = 'secret-1';

const COUNTRIES = ['JP', 'US', 'DE', 'SG', 'GB', 'FR', 'AU', 'CA', 'NL', 'KR', 'ES', 'BR'];
const CITIES = ['Tokyo', 'Los Angeles', 'Frankfurt', 'Singapore', 'London', 'Paris', 'Sydney', 'Toronto', 'Amsterdam', 'Seoul', 'Madrid', 'São Paulo'];

// Socks nodes on a closed loopback port: the stand-in engine checks them and never dials.
export function sampleNodes(count = 12) {
  return Array.from({ length: count }, (_, i) => ({
    id: `n${String(i + 1).padStart(2, '0')}`,
    name: CITIES[i % CITIES.length],
    country: COUNTRIES[i % COUNTRIES.length],
    type: 'socks',
    address: '127.0.0.1',
    client_port: 1,
    traffic_rate: i % 3 === 0 ? 1 : 1.5,
  }));
}

export function samplePackage(sid, pid, nodes) {
  return {
    sid,
    pid,
    package_name: `Package ${sid}`,
    uuid: '550e8400-e29b-41d4-a716-446655440000',
    all_traffic: 200,
    remaining_traffic: 146.5,
    days_to_traffic_reset: 12,
    excessive_use_speed_limit: 0,
    ss_speed_limit: 300,
    other_speed_limit: 500,
    node: nodes,
  };
}

export const CATALOG = [
  { pid: 11, translations: { english: { name: 'Starter' }, chinese: { name: '入门' } } },
  { pid: 12, translations: { english: { name: 'Premium' }, chinese: { name: '高级' } } },
];

export function loginAnswer(packages, { products = CATALOG, dueInvoices = 0 } = {}) {
  return {
    email: EMAIL,
    client_detail: { client: { firstname: 'Ann', lastname: 'Lee', id: 12 }, stats: { numdueinvoices: dueInvoices } },
    package: packages,
    purchasable_products: { products },
    server_timezone: 'UTC',
    response_at: 1700000000,
  };
}

export async function signIn(page) {
  await signInAs(page, EMAIL, PASSWORD);
  await page.getByRole('main', { name: 'Home' }).waitFor();
}

// Signs in through the back end to an account with neither packages nor products, and closes
// the page it used.
export async function signInThroughBackEnd(fakes, browser, harness) {
  await fakes.answerSuccess('login', loginAnswer([], { products: [] }));
  const { page } = await openAppPage(browser, harness);
  await page.getByRole('main', { name: 'Log in' }).waitFor();
  const reply = await page.evaluate(({ email, password }) => window.app.auth.login({ email, password }), { email: EMAIL, password: PASSWORD });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  await page.close();
}

// A new page signed out through the back end, as the user centre would, showing the sign-in
// view whatever the last test left stored.
export async function signedOutPage(browser, harness, options) {
  const opened = await openAppPage(browser, harness, options);
  await opened.page.evaluate(() => window.app.auth.logout());
  await opened.page.reload();
  await opened.page.locator('.login-screen').waitFor();
  return opened;
}

export { expectClean, focusedName, tabTo };

// The channels the page called, in order, as they left for the back end.
export function recordChannels(page) {
  const channels = [];
  page.on('request', (request) => {
    const channel = ipcChannel(request);
    if (channel) channels.push(channel);
  });
  return channels;
}

// Loads the page again in a theme and language: the look is read at start.
export async function loadInLook(page, theme, locale) {
  await page.emulateMedia({ reducedMotion: 'reduce', colorScheme: theme });
  await setPreferences(page, { theme, language: locale });
  await page.reload();
}

// The theme follows the system's scheme while the setting is "system".
export async function setTheme(page, theme) {
  await page.emulateMedia({ reducedMotion: 'reduce', colorScheme: theme });
  await page.waitForFunction((value) => document.documentElement.getAttribute('data-theme') === value, theme);
}

const DAY = 86_400;

// Daily totals of the last `days` days and a few recent records, as the service sends them
// (numbers sometimes as text).
export function usagePackage({ days = 8, nowSeconds = Math.floor(Date.now() / 1000), sid = 1001 } = {}) {
  const today = Math.floor(nowSeconds / DAY) * DAY;
  const usageDay = Array.from({ length: days }, (_, i) => ({
    t: today - (days - 1 - i) * DAY,
    u: String((i + 1) * 30 * 1024 * 1024),
    d: ((i * 7) % 5 + 1) * 180 * 1024 * 1024,
  }));
  const usageLog = [
    { t: nowSeconds - 600, u: 5 * 1024 * 1024, d: 48 * 1024 * 1024, node: 'Tokyo 01', count_rate: 1 },
    { t: nowSeconds - 3600, u: '1024', node: 'Singapore Premium 03', count_rate: '1.5' },
    { t: nowSeconds - 7200, d: 700 * 1024 * 1024, count_rate: 0.333 },
  ];
  return {
    sid,
    uuid: '550e8400-e29b-41d4-a716-446655440000',
    name: 'Standard',
    node: [],
    usage_day: usageDay,
    usage_log: usageLog,
  };
}

// A sign-in answer with the user summary's figures (balance, affiliate, invoices, tickets).
export function accountLoginAnswer({
  packages = [],
  responseAt = Math.floor(Date.now() / 1000),
  affiliateId = 42,
  timezone = 'UTC',
} = {}) {
  return {
    email: EMAIL,
    name: 'Ann Lee',
    balance: 12.5,
    currency: 'USD',
    client_detail: {
      client: { firstname: 'Ann', lastname: 'Lee', id: 12 },
      stats: { numdueinvoices: 0, numoverdueinvoices: 1, numactivetickets: 2 },
    },
    affiliate: { id: affiliateId, balance: '3.20', visitors: 17 },
    package: packages,
    purchasable_products: { products: [] },
    server_timezone: timezone,
    response_at: responseAt,
  };
}

// Every theme with every language, the pictures' order.
export const EVERY_LOOK = ['dark', 'light'].flatMap((theme) => ['en-US', 'zh-CN', 'ru-RU'].map((locale) => [theme, locale]));

// Draws a state in every theme and language: the page loads again in each (the look is read at
// start) and lands in `ready`, `show` brings the state back, and `shown` tells that it is on the
// screen. `shown` is a selector, or a function run in the page for a state the page alone holds:
// the page's own status read after a reload may land after an emitted state and replace it (the
// back end holds no such state), so such a state is brought back until it lasts. Ends in dark
// en-US.
export async function drawEverywhere(page, name, { show = async () => {}, shown, ready = '.home-screen' }) {
  const inPage = typeof shown === 'function';
  const bringBack = async () => {
    if (!inPage) {
      await show();
      await page.locator(shown).first().waitFor({ timeout: 20_000 });
      return;
    }
    for (let attempt = 0; attempt < 8; attempt += 1) {
      await show();
      const appeared = await page.waitForFunction(shown, null, { timeout: 2_500 }).then(
        () => true,
        () => false,
      );
      if (appeared) {
        await page.waitForTimeout(300);
        if (await page.evaluate(shown)) return;
      }
    }
    await page.waitForFunction(shown, null, { timeout: 20_000 });
  };
  const openIn = async (theme, locale) => {
    await loadInLook(page, theme, locale);
    await page.locator(ready).first().waitFor();
    await bringBack();
  };
  for (const [theme, locale] of EVERY_LOOK) {
    await openIn(theme, locale);
    await saveScreenshot(page, name, theme, locale);
    const lasted = inPage ? await page.evaluate(shown) : (await page.locator(shown).count()) > 0;
    assert.ok(lasted, `${name} ${theme} ${locale}: the state lasted through its picture`);
  }
  await openIn('dark', 'en-US');
}

// Back through the top bar until home is on the screen.
export async function backHome(page) {
  while ((await page.locator('.home-screen').count()) === 0) {
    const back = page.locator('.app-topbar-back-button:not(:disabled)').first();
    await back.waitFor();
    await back.click();
  }
}

// The look the pictures leave behind is set back to the first start's, for the next file.
export async function restoreLook(browser, harness) {
  const { page } = await openAppPage(browser, harness);
  await setPreferences(page, { theme: 'system', language: 'en-US' });
  await page.close();
}
