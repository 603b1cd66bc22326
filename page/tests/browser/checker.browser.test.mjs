// The connectivity checker in Chromium against the real back end: the lists, traces, probes and
// lookups come from the fakes on loopback, the public address from STUN servers on 127.0.0.1
// gathered through the page's own peer connections.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startStunResponders } from '../../../tests/support/stun_responder.mjs';
import { expectClean, openAppPage, saveScreenshot, setPreferences, startStack, stopStack, textOf } from './harness.mjs';
import { signInThroughBackEnd } from './workspace.mjs';

let fakes;
let browser;
let harness;
let stun;

function checkerServices(mirror, control, stunUrls) {
  const logo = (name) => `${control}/logo/${name}.svg`;
  return {
    files: {
      'stun.json': stunUrls,
      'reachable.json': [
        { name: 'Alpha', logo: logo('alpha'), test_url: `${mirror}/probe/alpha` },
        { name: 'Bravo', logo: 'javascript:alert(1)', test_url: `${mirror}/probe/bravo?k=1` },
        { name: 'Charlie', logo: '', test_url: '' },
      ],
      'split.json': [
        { name: 'One', trace: `${mirror}/trace/one`, logo: logo('one') },
        { name: 'Two', trace: `${mirror}/trace/two`, logo: logo('two') },
        { name: 'Three', trace: `${mirror}/trace/three`, logo: 'file:///etc/passwd' },
      ],
    },
    traces: {
      one: 'fl=1\nip=198.51.100.7\nloc=NL\n',
      two: 'ip=198.51.100.7\nloc=NL\n',
      three: 'ip=192.0.2.44\nloc=JP\n',
    },
    lookups: {
      '203.0.113.5': { asn: 'AS64500', isp: 'Acme', asn_organization: 'Example Net', country: 'Japan', country_code: 'JP', region: 'Tokyo' },
      '2001:db8::5': { asn: 'AS64501', organization: 'V6 Net', country: 'Germany', country_code: 'DE' },
      '198.51.100.7': { asn: 'AS64502', isp: 'Exit Co', country: 'Netherlands', country_code: 'NL' },
      '192.0.2.44': { asn: 'AS64503', isp: 'Far Net', country: 'Japan' },
    },
    ipv6: { ip: '2001:db8::5' },
    // Long enough that a busy machine's jitter stays well inside the "Stable" spread.
    probeDelayMs: 200,
  };
}

before(async () => {
  ({ fakes, browser, harness } = await startStack({
    // Chromium gathers over loopback only when told to, and shows its host addresses as they are.
    browser: { extraArgs: ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'] },
  }));
  stun = await startStunResponders(['203.0.113.5', '203.0.113.5', '198.51.100.7']);
  await signInThroughBackEnd(fakes, browser, harness);
});

after(async () => {
  await stun?.stop();
  await stopStack({ fakes, browser, harness });
});

const metric = (page, card, label) =>
  page
    .getByRole('article', { name: card, exact: true })
    .locator('.checker-metric', { has: page.locator('dt', { hasText: new RegExp(`^${label}$`) }) })
    .locator('dd')
    .first();

async function openChecker(options) {
  const opened = await openAppPage(browser, harness, options);
  await opened.page.getByRole('button', { name: 'Connectivity test', exact: true }).click();
  await opened.page.getByRole('region', { name: 'Test results' }).waitFor();
  return opened;
}

async function waitForText(locator, text) {
  await locator.page().waitForFunction(
    ([el, wanted]) => el?.textContent === wanted,
    [await locator.elementHandle(), text],
    { timeout: 20_000 },
  );
}

async function waitForMatch(locator, pattern) {
  await locator.page().waitForFunction(
    ([el, source]) => new RegExp(source).test(el?.textContent ?? ''),
    [await locator.elementHandle(), pattern.source],
    { timeout: 20_000 },
  );
}

describe('checker view', () => {
  it('fills its three sections from the fakes and STUN, and refresh restarts cleanly', async () => {
    const mirror = new URL(fakes.mirror).origin;
    await fakes.setChecker(checkerServices(mirror, fakes.control, stun.urls));
    for (const theme of ['dark', 'light']) {
      const { page, problems } = await openChecker({ colorScheme: theme });
      const address = metric(page, 'IPv4', 'IPv4');
      await waitForText(metric(page, 'IPv4', 'ASN'), 'AS64500');
      assert.equal(await address.textContent(), '203.0.113.5');
      assert.equal(await metric(page, 'IPv4', 'ISP').textContent(), 'Acme - Example Net');
      assert.equal(await metric(page, 'IPv4', 'Region').textContent(), 'Tokyo');
      await waitForText(metric(page, 'IPv6', 'ISP'), 'V6 Net');
      assert.equal(await metric(page, 'IPv6', 'IPv6').textContent(), '2001:db8::5');
      assert.equal(await metric(page, 'IPv6', 'Region').textContent(), 'Unsupported');

      await waitForMatch(metric(page, 'Alpha', 'Average'), /^\d+ms$/);
      assert.equal(await metric(page, 'Alpha', 'Success rate').textContent(), '100%');
      assert.equal(await metric(page, 'Alpha', 'Stability').textContent(), 'Stable');
      await waitForMatch(metric(page, 'Bravo', 'Average'), /^\d+ms$/);
      assert.equal(await metric(page, 'Bravo', 'Success rate').textContent(), '100%');
      assert.equal(await metric(page, 'Charlie', 'Average').textContent(), 'Unavailable');

      await waitForText(metric(page, '198.51.100.7', 'ISP'), 'Exit Co');
      const shared = page.getByRole('article', { name: '198.51.100.7' });
      assert.deepEqual(await shared.locator('.checker-result-service__name').allTextContents(), ['One', 'Two']);
      await waitForText(metric(page, '192.0.2.44', 'Country'), 'Japan');

      // Logos: web addresses load without a referrer; anything else is the letter badge.
      const logos = await page.evaluate(() =>
        [...document.querySelectorAll('img.checker-logo, img.checker-result-logo')].map((img) => [
          new URL(img.src).pathname,
          img.referrerPolicy,
        ]),
      );
      assert.deepEqual(logos.sort(), [
        ['/logo/alpha.svg', 'no-referrer'],
        ['/logo/one.svg', 'no-referrer'],
        ['/logo/two.svg', 'no-referrer'],
      ]);
      assert.deepEqual(await page.locator('.checker-logo--badge').allTextContents(), ['B', 'C', 'T']);

      const styles = await page.evaluate(() => {
        const style = (selector) => getComputedStyle(document.querySelector(selector));
        const dots = [...document.querySelectorAll('.checker-reachability-card')[0].querySelectorAll('.checker-dot')];
        return {
          dots: dots.length,
          dotHeight: dots[0].getBoundingClientRect().height,
          dotColor: getComputedStyle(dots[0]).backgroundColor,
          columns: style('.checker-grid--local').gridTemplateColumns.split(' ').length,
          logo: [document.querySelector('.checker-logo').getBoundingClientRect().width, style('.checker-logo').borderRadius],
          flag: [
            document.querySelector('.checker-flag').getBoundingClientRect().width,
            document.querySelector('.checker-flag').getBoundingClientRect().height,
          ],
        };
      });
      assert.equal(styles.dots, 10);
      assert.equal(styles.dotHeight, 7);
      assert.equal(styles.dotColor, 'rgb(47, 191, 113)');
      assert.equal(styles.columns, 1);
      assert.deepEqual(styles.logo, [24, '6px']);
      assert.deepEqual(styles.flag, [22, 16]);
      await saveScreenshot(page, 'checker', theme, 'en-US');
      await page.getByRole('region', { name: 'Test results' }).evaluate((list) => {
        list.scrollTop = list.scrollHeight;
      });
      await saveScreenshot(page, 'checker-results', theme, 'en-US');

      if (theme === 'light') {
        await page.setViewportSize({ width: 560, height: 720 });
        const columns = await page.evaluate(() =>
          ['local', 'reachability', 'results'].map(
            (grid) => getComputedStyle(document.querySelector(`.checker-grid--${grid}`)).gridTemplateColumns.split(' ').length,
          ),
        );
        assert.deepEqual(columns, [2, 2, 2]);
        await page.setViewportSize({ width: 400, height: 720 });

        // Refresh: the rows empty at once and fill again from a new run.
        const before = (await fakes.checkerRequests()).length;
        await page.getByRole('button', { name: 'Run the test again' }).click();
        await waitForMatch(metric(page, 'Alpha', 'Average'), /^\d+ms$/);
        await waitForText(metric(page, '198.51.100.7', 'ISP'), 'Exit Co');
        const requests = (await fakes.checkerRequests()).slice(before);
        assert.equal(requests.filter((p) => p === '/probe/alpha').length, 10);
        assert.equal(requests.filter((p) => p === '/ip/203.0.113.5').length, 1);
      }
      await expectClean(page, problems);
      await page.close();
    }
    assert.ok(stun.requests() >= 3, 'Chromium asked the STUN servers');
  });

  it('draws the view and its results in zh-CN and ru-RU in both themes', async () => {
    const mirror = new URL(fakes.mirror).origin;
    await fakes.setChecker(checkerServices(mirror, fakes.control, stun.urls));
    try {
      for (const theme of ['dark', 'light']) {
        for (const locale of ['zh-CN', 'ru-RU']) {
          const { page, problems } = await openAppPage(browser, harness, { colorScheme: theme });
          await setPreferences(page, { theme, language: locale });
          await page.reload();
          await page.getByRole('button', { name: textOf(locale, 'home.checker.aria'), exact: true }).click();
          const results = page.locator('.checker-screen .checker-scroll');
          await results.waitFor();
          // Every section filled: the lookups, the probes' averages and the traces' exits.
          await page.waitForFunction(
            () => {
              const text = document.querySelector('.checker-screen')?.innerText ?? '';
              const average = document.querySelector('[aria-label="Alpha"] dd')?.textContent ?? '';
              return ['AS64500', 'V6 Net', 'Exit Co'].every((part) => text.includes(part)) && /^\d+/.test(average);
            },
            null,
            { timeout: 30_000 },
          );
          await saveScreenshot(page, 'checker', theme, locale);
          await results.evaluate((list) => {
            list.scrollTop = list.scrollHeight;
          });
          await saveScreenshot(page, 'checker-results', theme, locale);
          await expectClean(page, problems);
          await page.close();
        }
      }
    } finally {
      const { page } = await openAppPage(browser, harness);
      await setPreferences(page, { theme: 'system', language: 'en-US' });
      await page.close();
    }
  });
});
