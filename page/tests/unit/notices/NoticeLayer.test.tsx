import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { useI18n, I18nProvider } from '../../../src/i18n/I18nProvider';
import { NoticeLayer, type VpnDialogs } from '../../../src/notices/NoticeLayer';
import { useNoticeCenter, type NoticeCenter } from '../../../src/notices/useNoticeCenter';
import { SettingsProvider } from '../../../src/settings/SettingsProvider';
import { flushPromises } from '../fakeShell';
import { ok, removeShell, ScriptedShell } from '../scriptedShell';

const CLOSED: VpnDialogs = { isSingboxDownloadDialogOpen: false, singboxDownloadProgress: null };
const mounted = { current: true };
let center: NoticeCenter;

function Layer({ vpn }: { vpn: VpnDialogs }) {
  const { t, locale } = useI18n();
  center = useNoticeCenter({ isMountedRef: mounted, locale });
  return (
    <NoticeLayer noticeCenter={center} t={t} vpnDialogs={vpn} formatBytes={(b) => ({ value: String(b), unit: 'B' })} />
  );
}

function renderLayer(vpn: VpnDialogs = CLOSED) {
  const view = render(
    <SettingsProvider>
      <I18nProvider>
        <Layer vpn={vpn} />
      </I18nProvider>
    </SettingsProvider>,
  );
  return {
    rerender: (next: VpnDialogs) =>
      view.rerender(
        <SettingsProvider>
          <I18nProvider>
            <Layer vpn={next} />
          </I18nProvider>
        </SettingsProvider>,
      ),
  };
}

const dialogTitle = () => screen.queryByRole('dialog')?.querySelector('.confirm-dialog-title')?.textContent ?? null;

afterEach(() => {
  removeShell();
});

describe('NoticeLayer', () => {
  it('shows one dialog at a time, focuses its close button and dismisses by button, Escape and mask', async () => {
    new ScriptedShell();
    renderLayer();
    act(() => {
      center.handleSettingsReconnectRequired();
      center.handleRuntimeConfigChanged();
      center.handleDueInvoicesDetected(2);
    });
    expect(screen.getAllByRole('dialog')).toHaveLength(1);
    expect(dialogTitle()).toBe('Unpaid Invoices');
    const close = screen.getByRole('button', { name: 'Dismiss' });
    expect(document.activeElement).toBe(close);

    // A click inside the card does not reach the mask.
    act(() => screen.getByRole('dialog').click());
    expect(dialogTitle()).toBe('Unpaid Invoices');
    act(() => close.click());
    expect(dialogTitle()).toBe('Nodes Updated');
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Dismiss' }));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(dialogTitle()).toBe('Reconnect Required');
    act(() => (document.querySelector('.confirm-dialog-mask') as HTMLElement).click());
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('keeps the download dialog in front, without a close button, with a bar once the size is known', () => {
    new ScriptedShell();
    const layer = renderLayer({ isSingboxDownloadDialogOpen: true, singboxDownloadProgress: { downloadedBytes: 1, totalBytes: 0 } });
    act(() => center.handleDueInvoicesDetected(1));
    expect(dialogTitle()).toBe('Preparing the VPN Core');
    expect(screen.queryByRole('progressbar')).toBeNull();
    expect(screen.queryByRole('button')).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('dialog'));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(dialogTitle()).toBe('Preparing the VPN Core');

    layer.rerender({ isSingboxDownloadDialogOpen: true, singboxDownloadProgress: { downloadedBytes: 335, totalBytes: 1000 } });
    const bar = screen.getByRole('progressbar');
    expect(bar.getAttribute('aria-valuenow')).toBe('34');
    expect((bar.firstElementChild as HTMLElement).style.width).toBe('33.5%');
    expect(screen.getByText('335 B / 1000 B')).toBeTruthy();

    layer.rerender(CLOSED);
    expect(dialogTitle()).toBe('Unpaid Invoices');
  });

  it('blocks with a required update whose button opens only an http(s) address', async () => {
    const shell = new ScriptedShell({ 'app:openExternal': 'pending' });
    renderLayer();
    await act(async () => {
      center.handleDueInvoicesDetected(1);
      expect(
        await center.handleStartupVersionControlDetected({
          currentVersion: '1.1.0',
          minVersion: '1.2',
          latestVersion: '1.3',
          downloadUrl: 'https://dl.example/taloma.dmg',
        }),
      ).toBe(false);
    });
    expect(dialogTitle()).toBe('Update Required');
    const download = screen.getByRole('button', { name: 'Download Update' });
    expect(document.activeElement).toBe(download);
    expect(screen.queryByRole('button', { name: 'Dismiss' })).toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    act(() => (document.querySelector('.confirm-dialog-mask') as HTMLElement).click());
    expect(dialogTitle()).toBe('Update Required');

    act(() => download.click());
    expect((download as HTMLButtonElement).disabled).toBe(true);
    act(() => download.click());
    expect(shell.callsOf('app:openExternal').map((call) => call.payload)).toEqual([{ url: 'https://dl.example/taloma.dmg' }]);
    await act(async () => {
      shell.release('app:openExternal', ok());
      await flushPromises();
    });
    expect((download as HTMLButtonElement).disabled).toBe(false);
    expect(dialogTitle()).toBe('Update Required');

    await act(async () => {
      await center.handleStartupVersionControlDetected({
        currentVersion: '1.1.0',
        minVersion: '1.2',
        latestVersion: '1.3',
        downloadUrl: 'file:///Applications/Evil.app',
      });
    });
    act(() => screen.getByRole('button', { name: 'Download Update' }).click());
    await act(flushPromises);
    expect(shell.callsOf('app:openExternal')).toHaveLength(1);
  });

  it('counts a dismissed announcement, replaces an earlier one and drops an optional update for good', async () => {
    const shell = new ScriptedShell({ 'app:markClientAnnouncementShown': ok() });
    renderLayer();
    const announce = (id: string, english: string) =>
      act(async () => {
        await center.handleStartupClientAnnouncementDetected({ id, message: { english }, notifyTimes: 2, shownTimes: 0 });
      });
    await announce('first', 'First news');
    await announce('second', 'Second news');
    await act(async () => {
      await center.handleStartupVersionControlDetected({
        currentVersion: '1.1.0',
        minVersion: '1.0',
        latestVersion: '1.1.1',
        downloadUrl: 'https://dl.example/',
      });
    });
    expect(center.noticeQueue.map((entry) => entry.key)).toEqual(['client-announcement:second', 'version-control-optional']);
    expect(dialogTitle()).toBe('Update Available');
    act(() => screen.getByRole('button', { name: 'Dismiss' }).click());
    expect(screen.getByText('Second news')).toBeTruthy();
    act(() => screen.getByRole('button', { name: 'Dismiss' }).click());
    expect(shell.callsOf('app:markClientAnnouncementShown').map((call) => call.payload)).toEqual([{ id: 'second' }]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(center.noticeQueue).toEqual([]);
  });
});
