import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DiscordActivityInput } from '../../../src/discord/discordPresence';
import type { RemoteAppConfig } from '../../../src/app/runtimeConfig';
import { failed, installShell, ok, payloadOf, remoteConfig, removeShell } from '../bridgeHarness';
import { flushPromises, type FakeShell } from '../fakeShell';

const NOW = Date.UTC(2025, 2, 10, 12, 0);
const CONFIG = {
  discordApplicationId: ' 1234 ',
  homePageUrl: 'https://taloma.example/home',
  affiliatesUrlPrefix: 'https://taloma.example/aff.php?aff=',
};

const INPUT: DiscordActivityInput = {
  state: 'connected',
  titleText: 'VPN · Smart Mode · Started',
  subtitleText: 'Auto-selecting the best node',
  websiteButtonText: 'Website',
  registerButtonText: 'Sign Up',
  affiliateInviteUrl: 'https://taloma.example/aff.php?aff=42',
  connectedAtMs: NOW - 1000,
};

let shell: FakeShell;
// The sender keeps its chain and last key module-wide; every test gets a fresh copy.
let presence: typeof import('../../../src/discord/discordPresence');

async function useConfig(config: Partial<RemoteAppConfig>) {
  const { storeRuntimeAppConfig } = await import('../../../src/app/runtimeConfig');
  storeRuntimeAppConfig(remoteConfig(config));
}

function sent(): unknown[] {
  return shell
    .callsOf('ipc_invoke')
    .filter((call) => (call.args?.request as { channel: string }).channel.startsWith('discord:'))
    .map((call) => {
      const { channel, payload } = call.args?.request as { channel: string; payload?: { activityJson?: string } };
      return payload?.activityJson ? [channel, JSON.parse(payload.activityJson)] : [channel];
    });
}

// Answers the request at the head of the chain and lets the next one start.
async function answerDiscord(at: number, reply: unknown) {
  const calls = shell.callsOf('ipc_invoke').filter((call) =>
    (call.args?.request as { channel: string }).channel.startsWith('discord:'),
  );
  calls[at].resolve(reply);
  await flushPromises();
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
  vi.resetModules();
  shell = installShell();
  presence = await import('../../../src/discord/discordPresence');
  await useConfig(CONFIG);
});

afterEach(() => {
  removeShell();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('Discord presence sender', () => {
  it('publishes the activity with its keys in order, and an unchanged one only once', async () => {
    void presence.syncDiscordPresence(INPUT);
    void presence.syncDiscordPresence({ ...INPUT });
    await flushPromises();
    const [first] = shell.channelCalls('discord:syncPresence');
    const payload = payloadOf(first) as { applicationId: string; activityJson: string };
    expect(payload.applicationId).toBe('1234');
    expect(Object.keys(JSON.parse(payload.activityJson))).toEqual(['details', 'state', 'buttons', 'timestamps']);
    expect(JSON.parse(payload.activityJson)).toEqual({
      details: INPUT.titleText,
      state: INPUT.subtitleText,
      buttons: [
        { label: 'Website', url: 'https://taloma.example/home' },
        { label: 'Sign Up', url: 'https://taloma.example/aff.php?aff=42' },
      ],
      timestamps: { start: NOW - 1000 },
    });
    await answerDiscord(0, ok(null));
    expect(shell.channelCalls('discord:syncPresence')).toHaveLength(1);
  });

  it.each([
    ['connecting: no timestamps', { state: 'connecting' }, {}, { details: INPUT.titleText, state: INPUT.subtitleText, buttons: expect.any(Array) }],
    ['connected without a start: the current time', { connectedAtMs: null }, {}, expect.objectContaining({ timestamps: { start: NOW } })],
    ['connected with a start of 0: the current time', { connectedAtMs: 0 }, {}, expect.objectContaining({ timestamps: { start: NOW } })],
    ['a home page of another scheme adds no website button', { affiliateInviteUrl: null }, { homePageUrl: 'javascript:alert(1)' }, expect.not.objectContaining({ buttons: expect.anything() })],
    ['only a valid invite address gives the register button', { affiliateInviteUrl: 'ftp://x' }, { homePageUrl: ' http://taloma.example ' }, expect.objectContaining({ buttons: [{ label: 'Website', url: 'http://taloma.example/' }] })],
  ])('%s', async (_label, input, config, activity) => {
    await useConfig({ ...CONFIG, ...config });
    void presence.syncDiscordPresence({ ...INPUT, ...input });
    await flushPromises();
    expect(sent()).toEqual([['discord:syncPresence', activity]]);
  });

  it('never publishes without an application id, but still withdraws', async () => {
    await useConfig({ ...CONFIG, discordApplicationId: '  ' });
    void presence.syncDiscordPresence(INPUT);
    void presence.stopDiscordPresence();
    await flushPromises();
    expect(sent()).toEqual([['discord:stop']]);
  });

  it('keeps the feeding order: a withdrawal waits for the publication before it', async () => {
    void presence.syncDiscordPresence(INPUT);
    void presence.stopDiscordPresence();
    void presence.syncDiscordPresence(INPUT);
    await flushPromises();
    expect(sent()).toEqual([['discord:syncPresence', expect.anything()]]);
    await answerDiscord(0, ok(null));
    expect(sent().map((entry) => (entry as unknown[])[0])).toEqual(['discord:syncPresence', 'discord:stop']);
    await answerDiscord(1, ok(null));
    // The withdrawal forgot the key, so the same activity is published again.
    expect(sent().map((entry) => (entry as unknown[])[0])).toEqual([
      'discord:syncPresence',
      'discord:stop',
      'discord:syncPresence',
    ]);
  });

  it('sends the same activity again after a failed publication, and goes on after a failure', async () => {
    const warned = vi.spyOn(console, 'warn').mockImplementation(() => {});
    void presence.syncDiscordPresence(INPUT);
    await flushPromises();
    await answerDiscord(0, failed('DISCORD_IPC_FAILED', 'socket gone'));
    expect(warned).toHaveBeenCalledWith('[discord-presence] Failed to sync Discord activity', new Error('socket gone'));

    void presence.syncDiscordPresence(INPUT);
    await flushPromises();
    expect(shell.channelCalls('discord:syncPresence')).toHaveLength(2);
    shell.lastChannelCall('discord:syncPresence').reject(new Error('shell refused'));
    await flushPromises();
    expect(warned).toHaveBeenCalledTimes(2);

    void presence.syncDiscordPresence(INPUT);
    await flushPromises();
    expect(shell.channelCalls('discord:syncPresence')).toHaveLength(3);
  });
});
