// The traffic records view in Chromium against the real back end and the fake account service:
// the refresh of a stale package list, the chart and its drag, the table, the screenshots.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { EMAIL, PASSWORD, accountLoginAnswer, signedOutPage, usagePackage } from './workspace.mjs';
import {
  expectClean,
  openAppPage,
  openWorkspaceView,
  saveScreenshot,
  setPreferences,
  signIn,
  startStack,
  stopStack,
  sweepAccessibility,
  textOf,
} from './harness.mjs';

let fakes;
let browser;
let harness;

const nowSeconds = () => Math.floor(Date.now() / 1000);

before(async () => {
  ({ fakes, browser, harness } = await startStack());
});

after(() => stopStack({ fakes, browser, harness }));

const requestsOf = async (action) => (await fakes.requests()).filter((r) => r.action === action);

async function showTraffic(page, locale = 'en-US') {
  await openWorkspaceView(page, textOf(locale, 'home.trafficRecords.aria'), { email: EMAIL, password: PASSWORD });
  await page.locator('.traffic-records-screen').waitFor();
}

describe('traffic records', () => {
  it('refreshes a stale package list once on opening, then shows both cards', async () => {
    // Signed in with an answer an hour old; the refresh brings a fresh one.
    await fakes.answerSuccess('login', accountLoginAnswer({ packages: [usagePackage()], responseAt: nowSeconds() - 3600 }));
    const { page, problems } = await signedOutPage(browser, harness);
    await signIn(page, EMAIL, PASSWORD);
    const open = page.getByRole('button', { name: 'Traffic records', exact: true });
    await open.waitFor();
    await fakes.answer('login', { result: 'success', ...accountLoginAnswer({ packages: [usagePackage()] }) }, 200, 800);
    await fakes.clearRequests();
    await open.click();
    await page.getByText('Updating Records').waitFor();
    await page.getByRole('heading', { name: 'Daily Traffic' }).waitFor();
    await page.getByRole('heading', { name: 'Recent Usage' }).waitFor();
    assert.equal((await requestsOf('login')).length, 1, 'one refresh');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
    assert.equal((await requestsOf('login')).length, 1, 'and no second one');
    await expectClean(page, problems);
    await page.close();
  });

  it('draws the chart to the design, rests at its right end and drags', async () => {
    await fakes.answerSuccess('login', accountLoginAnswer({ packages: [usagePackage({ days: 10 })] }));
    const { page, problems } = await signedOutPage(browser, harness);
    await showTraffic(page);
    const scroll = page.locator('.daily-traffic-chart-scroll');
    await scroll.waitFor();
    const geometry = await page.evaluate(() => {
      const el = document.querySelector('.daily-traffic-chart-scroll');
      const stage = document.querySelector('.daily-traffic-chart-stage');
      const style = (selector) => getComputedStyle(document.querySelector(selector));
      return {
        scrollWidth: el.scrollWidth,
        clientWidth: el.clientWidth,
        scrollLeft: el.scrollLeft,
        stage: stage.getBoundingClientRect().height,
        cursor: style('.daily-traffic-chart-scroll').cursor,
        line: [style('.daily-traffic-chart-line').strokeWidth, style('.daily-traffic-chart-line').strokeLinecap],
        grid: style('.daily-traffic-chart-grid').strokeDasharray,
        axis: [style('.daily-traffic-chart-axis').height, style('.daily-traffic-chart-axis').fontWeight],
        detail: [parseFloat(style('.daily-traffic-chart-detail').minHeight), style('.daily-traffic-chart-detail').fontVariantNumeric],
        hits: document.querySelectorAll('.daily-traffic-chart-hit').length,
        upload: style('th.traffic-records-table-upload').display,
      };
    });
    assert.equal(geometry.scrollWidth, 636, 'ten points are 636 wide');
    assert.ok(Math.abs(geometry.scrollLeft - (geometry.scrollWidth - geometry.clientWidth)) <= 1, 'rests at the right end');
    assert.equal(geometry.stage, 156);
    assert.equal(geometry.cursor, 'grab');
    assert.deepEqual(geometry.line, ['2.8px', 'round']);
    assert.equal(geometry.grid, '2px, 6px');
    assert.deepEqual(geometry.axis, ['18px', '650']);
    assert.deepEqual(geometry.detail, [32, 'tabular-nums']);
    assert.equal(geometry.hits, 10);
    assert.equal(geometry.upload, 'none', 'no upload column below 560 pixels');

    // The newest day is active; dragging to the right shows older days.
    const detail = page.locator('.daily-traffic-chart-detail');
    assert.equal(await detail.getAttribute('aria-live'), 'polite');
    const box = await scroll.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + 60);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 60, box.y + 60, { steps: 6 });
    assert.equal(await scroll.evaluate((el) => el.classList.contains('daily-traffic-chart-scroll--dragging')), true);
    assert.equal(await scroll.evaluate((el) => getComputedStyle(el).cursor), 'grabbing');
    await page.mouse.up();
    const after = await scroll.evaluate((el) => el.scrollLeft);
    assert.ok(Math.abs(after - (geometry.scrollLeft - 60)) <= 1, `dragged to ${after}`);
    assert.equal(await scroll.evaluate((el) => el.classList.contains('daily-traffic-chart-scroll--dragging')), false);

    // Focus on a point makes it active and the status line follows.
    // (The pointer leaves first: the scroll to the focused point would slide another under it.)
    await page.mouse.move(0, 0);
    const first = page.locator('.daily-traffic-chart-hit').first();
    await first.focus();
    const label = await first.getAttribute('aria-label');
    assert.match(label, /Download .+ Upload 30\.0 MB$/);
    assert.match(await detail.textContent(), /Upload30\.0 MB/);

    // The table: newest first, the unknown node, the rates.
    const rows = await page.locator('.traffic-records-table tbody tr').evaluateAll((trs) =>
      trs.map((tr) => [...tr.querySelectorAll('td')].slice(1).map((td) => td.textContent)),
    );
    assert.deepEqual(rows, [
      ['Tokyo 01', '48.0 MB', '5.00 MB', '1x'],
      ['Singapore Premium 03', '0 B', '1.00 KB', '1.5x'],
      ['Unknown node', '700 MB', '0 B', '0.33x'],
    ]);
    await sweepAccessibility(page, {
      scope: '.traffic-records-screen',
      label: 'traffic records',
      required: ['.daily-traffic-chart-detail[role="status"][aria-live="polite"]', 'section[aria-label="Traffic usage"]'],
    });
    await expectClean(page, problems);
    await page.close();
  });

  it('shows the upload column from 560 pixels wide', async () => {
    await fakes.answerSuccess('login', accountLoginAnswer({ packages: [usagePackage()] }));
    const { page, problems } = await signedOutPage(browser, harness, { viewport: { width: 600, height: 800 } });
    await showTraffic(page);
    const display = await page.locator('th.traffic-records-table-upload').evaluate((el) => getComputedStyle(el).display);
    assert.equal(display, 'table-cell');
    await expectClean(page, problems);
    await page.close();
  });

  it('saves the screenshots of its states in both themes and three languages', async () => {
    const states = [
      ['traffic-records', accountLoginAnswer({ packages: [usagePackage()] }), 0],
      ['traffic-records-empty', accountLoginAnswer({ packages: [{ sid: 7, node: [] }] }), 0],
      ['traffic-records-no-package', accountLoginAnswer({ packages: [] }), 0],
      // Stale, with a refresh that answers late, so the loading state stays on the screen.
      ['traffic-records-loading', accountLoginAnswer({ packages: [usagePackage()], responseAt: nowSeconds() - 3600 }), 4000],
    ];
    for (const [state, answer, delayMs] of states) {
      await fakes.answer('login', { result: 'success', ...answer });
      (await signedOutPage(browser, harness)).page.close();
      for (const theme of ['dark', 'light']) {
        for (const locale of ['en-US', 'zh-CN', 'ru-RU']) {
          const { page, problems } = await openAppPage(browser, harness, { colorScheme: theme });
          await setPreferences(page, { theme, language: locale });
          await page.reload();
          if (delayMs > 0) await fakes.answer('login', { result: 'success', ...answer }, 200, delayMs);
          await showTraffic(page, locale);
          if (state === 'traffic-records-loading') {
            await page.locator('.traffic-records-state .loading-spinner').waitFor();
          } else if (state === 'traffic-records') {
            await page.locator('.daily-traffic-chart').waitFor();
          }
          await saveScreenshot(page, state, theme, locale);
          await expectClean(page, problems);
          await page.close();
        }
      }
    }
    const { page } = await openAppPage(browser, harness);
    await setPreferences(page, { theme: 'system', language: 'en-US' });
    await page.close();
  });
});
