import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settingsDefaults } from '../../../src/config/brandConfig';
import { stopDiscordPresence, syncDiscordPresence } from '../../../src/discord/discordPresence';
import { useDiscordPresenceFeed, type DiscordPresenceFeed } from '../../../src/discord/useDiscordPresenceFeed';
import { EN_MESSAGES } from '../../../src/i18n/messages';
import { translate, type TranslateFn } from '../../../src/i18n/translate';
import { buildNodeList } from '../../../src/nodes/buildNodeList';
import { SettingsProvider, useSettings } from '../../../src/settings/SettingsProvider';
import { installShell, loadSettings, reject, removeShell, settle } from '../bridgeHarness';
import type { FakeShell } from '../fakeShell';
import { settingsRecord } from '../settings/settingsRecord';

vi.mock('../../../src/discord/discordPresence', () => ({
  syncDiscordPresence: vi.fn(() => Promise.resolve()),
  stopDiscordPresence: vi.fn(() => Promise.resolve()),
}));

const t: TranslateFn = (key, params) => translate(EN_MESSAGES, key, params);
const [TOKYO] = buildNodeList([{ node: [{ id: 'jp-1', name: ' Tokyo ' }] }]);

const FEED: DiscordPresenceFeed = {
  vpnState: 'connected',
  selectedModeKey: 'mode.smart',
  selectedNode: null,
  selectedNodeId: null,
  connectedAtMs: 1000,
  affiliateInviteUrl: 'https://taloma.example/aff.php?aff=42',
  t,
};

let shell: FakeShell;

function renderFeed(feed: DiscordPresenceFeed = FEED) {
  return renderHook(
    (props: DiscordPresenceFeed) => {
      useDiscordPresenceFeed(props);
      return useSettings();
    },
    { wrapper: SettingsProvider, initialProps: feed },
  );
}

function lastSynced() {
  return vi.mocked(syncDiscordPresence).mock.lastCall?.[0];
}

beforeEach(() => {
  shell = installShell();
  vi.mocked(syncDiscordPresence).mockClear();
  vi.mocked(stopDiscordPresence).mockClear();
});

afterEach(() => {
  removeShell();
});

describe('useDiscordPresenceFeed', () => {
  it('does nothing while the switch is unknown, then publishes the smart-mode texts', async () => {
    const rendered = renderFeed();
    await settle();
    expect(syncDiscordPresence).not.toHaveBeenCalled();
    expect(stopDiscordPresence).not.toHaveBeenCalled();

    await loadSettings(shell, rendered.result.current, settingsRecord({ discordPresenceEnabled: true }));
    expect(lastSynced()).toEqual({
      state: 'connected',
      titleText: 'VPN · Smart Mode · Started',
      subtitleText: 'Auto-selecting the best node',
      websiteButtonText: 'Website',
      registerButtonText: 'Sign Up',
      affiliateInviteUrl: 'https://taloma.example/aff.php?aff=42',
      connectedAtMs: 1000,
    });
  });

  it.each([
    ['global mode without a node', { selectedModeKey: 'mode.global' }, 'No node selected', 'VPN · Global Mode · Started'],
    ['global mode with a node', { selectedModeKey: 'mode.global', selectedNode: TOKYO, selectedNodeId: 'jp-1' }, 'Tokyo', 'VPN · Global Mode · Started'],
    ['split mode with only the id', { selectedModeKey: 'mode.split', selectedNodeId: ' hk-2 ' }, 'hk-2', 'VPN · Split Mode · Started'],
    ['direct mode with a node', { selectedModeKey: 'mode.direct', selectedNode: TOKYO }, 'No node selected', 'VPN · Direct Mode · Started'],
    ['connecting counts as on', { vpnState: 'connecting' }, 'Auto-selecting the best node', 'VPN · Smart Mode · Started'],
    ['an error is off', { vpnState: 'error' }, 'Auto-selecting the best node', 'VPN · Smart Mode · Stopped'],
  ])('%s', async (_label, change, subtitleText, titleText) => {
    const rendered = renderFeed({ ...FEED, ...change });
    await loadSettings(shell, rendered.result.current, settingsRecord({ discordPresenceEnabled: true }));
    expect(lastSynced()).toMatchObject({ subtitleText, titleText });
  });

  it('withdraws when the switch goes off and when the container goes away', async () => {
    const rendered = renderFeed();
    await loadSettings(shell, rendered.result.current, settingsRecord({ discordPresenceEnabled: false }));
    expect(stopDiscordPresence).toHaveBeenCalledTimes(1);
    expect(syncDiscordPresence).not.toHaveBeenCalled();
    rendered.unmount();
    expect(stopDiscordPresence).toHaveBeenCalledTimes(2);
  });

  it('takes the branding default when the first settings read was rejected', async () => {
    const rendered = renderFeed();
    act(() => {
      rendered.result.current.refreshSettings().catch(() => {});
    });
    await settle();
    await reject(shell.lastChannelCall('settings:get'));
    const called = settingsDefaults.discordPresenceEnabled ? syncDiscordPresence : stopDiscordPresence;
    expect(called).toHaveBeenCalledTimes(1);
  });

  it('feeds again when a part of the activity changes', async () => {
    const rendered = renderFeed();
    await loadSettings(shell, rendered.result.current, settingsRecord({ discordPresenceEnabled: true }));
    rendered.rerender({ ...FEED, connectedAtMs: 2000 });
    expect(lastSynced()?.connectedAtMs).toBe(2000);
    rendered.rerender({ ...FEED, connectedAtMs: 2000, affiliateInviteUrl: null });
    expect(syncDiscordPresence).toHaveBeenCalledTimes(3);
  });
});
