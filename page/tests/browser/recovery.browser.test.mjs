// The application killed with SIGKILL while connected in System Proxy mode: the next launch ends
// the orphaned engine, and home tells the user so in the recovery's notice.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { expectClean, openAppPage, setPreferences, startStack, stopStack, textOf } from './harness.mjs';
import { loginAnswer, sampleNodes, samplePackage, signIn } from './workspace.mjs';

let fakes;
let browser;
let harness;

before(async () => {
  ({ fakes, browser, harness } = await startStack({
    prepare: (fakes) => fakes.serveEngine({}),
  }));
});

after(() => stopStack({ fakes, browser, harness }));

describe('recovery after a crash', () => {
  it('shows the recovery notice after a kill -9 while connected', async () => {
    await fakes.answerSuccess('login', loginAnswer([samplePackage(1001, 11, sampleNodes(3))]));
    const { page } = await openAppPage(browser, harness);
    await signIn(page);
    await page.getByRole('main', { name: 'Home' }).waitFor();
    await setPreferences(page, { proxyMode: 'system-proxy' });
    await page.locator('.home-status-ring').click();
    await page.waitForFunction(() => document.querySelector('.home-status-ring')?.getAttribute('aria-pressed') === 'true', null, {
      timeout: 60_000,
    });
    await page.close();

    await harness.crashAndRestart();
    const { page: after, problems } = await openAppPage(browser, harness);
    await after.getByRole('main', { name: 'Home' }).waitFor({ timeout: 30_000 });
    const notice = after.getByText(textOf('en-US', 'error.RECOVERED_FROM_UNCLEAN_SHUTDOWN'));
    await notice.waitFor({ timeout: 20_000 });
    assert.equal(await after.locator('.home-status-ring').getAttribute('aria-pressed'), 'false');
    await expectClean(after, problems);
    await after.close();
  });
});
