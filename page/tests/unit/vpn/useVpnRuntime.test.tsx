import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EN_MESSAGES } from '../../../src/i18n/messages';
import { translate, type TranslateFn } from '../../../src/i18n/translate';
import { SettingsProvider } from '../../../src/settings/SettingsProvider';
import { useVpnRuntime } from '../../../src/vpn/useVpnRuntime';
import { answer, emit, failed, installShell, ok, payloadOf, reject, removeShell, settle } from '../bridgeHarness';
import type { FakeShell } from '../fakeShell';

// The presence is tested on its own; here it must not send anything.
vi.mock('../../../src/discord/discordPresence', () => ({
  syncDiscordPresence: vi.fn(),
  stopDiscordPresence: vi.fn(),
}));

const t: TranslateFn = (key, params) => translate(EN_MESSAGES, key, params);
const START = Date.UTC(2025, 2, 10, 12, 0);

let shell: FakeShell;

function renderRuntime(initial: { isHomeView?: boolean; isRendererVisible?: boolean } = {}) {
  const isMountedRef = { current: true };
  const hook = renderHook(
    ({ isHomeView, isRendererVisible }) =>
      useVpnRuntime({
        affiliateInviteUrl: null,
        isHomeView,
        isMountedRef,
        isRendererVisible,
        selectedModeKey: 'mode.smart',
        selectedNode: null,
        selectedNodeId: null,
        t,
      }),
    {
      wrapper: SettingsProvider,
      initialProps: { isHomeView: initial.isHomeView ?? true, isRendererVisible: initial.isRendererVisible ?? true },
    },
  );
  return { ...hook, isMountedRef };
}

function status(state: string, extra: Record<string, unknown> = {}) {
  return { state, detail: null, connectedAtMs: null, pauseStartedAtMs: null, pauseUntilMs: null, ...extra };
}

async function tick(ms = 1000) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(START);
  shell = installShell();
});

afterEach(() => {
  removeShell();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('useVpnRuntime status', () => {
  it('follows the status read and events, and subscribes again when the visibility changes', async () => {
    const rendered = renderRuntime();
    await settle();
    await answer(shell.lastChannelCall('vpn:getStatus'), ok(status('connecting', { detail: 'Starting' })));
    expect(rendered.result.current).toMatchObject({ vpnState: 'connecting', vpnDetail: 'Starting' });

    await emit(shell, 'vpn:onStatus', status('connected', { connectedAtMs: START - 65_000, ts: 1 }));
    expect(rendered.result.current).toMatchObject({ vpnState: 'connected', vpnDetail: null, connectedDurationSeconds: 65 });
    await tick(2000);
    expect(rendered.result.current.connectedDurationSeconds).toBe(67);

    rendered.rerender({ isHomeView: true, isRendererVisible: false });
    await settle();
    expect(shell.channelCalls('vpn:getStatus')).toHaveLength(2);
    await emit(shell, 'vpn:onStatus', status('disconnected'));
    expect(rendered.result.current).toMatchObject({ vpnState: 'disconnected', connectedDurationSeconds: 0 });
  });

  it('counts a connection without connectedAtMs from the first moment it was seen', async () => {
    const rendered = renderRuntime({ isHomeView: false });
    await settle();
    await emit(shell, 'vpn:onStatus', status('connected', { connectedAtMs: 0 }));
    await tick(5000);
    await emit(shell, 'vpn:onStatus', status('connected', { detail: 'still up' }));
    expect(rendered.result.current.connectedDurationSeconds).toBe(5);
  });

  it('keeps the pause window through "connecting" and drops it at any other state', async () => {
    const rendered = renderRuntime({ isHomeView: false });
    await settle();
    const pause = { pauseStartedAtMs: START, pauseUntilMs: START + 60_000 };
    const cases: Array<[Record<string, unknown>, number | null]> = [
      [status('disconnected', pause), START + 60_000],
      [status('connecting'), START + 60_000],
      [status('connecting', { pauseStartedAtMs: START, pauseUntilMs: START }), START + 60_000],
      [status('connected'), null],
      [status('connecting'), null],
      [status('disconnected', { pauseStartedAtMs: 0, pauseUntilMs: 10 }), null],
    ];
    for (const [next, until] of cases) {
      await emit(shell, 'vpn:onStatus', next);
      expect(rendered.result.current.pauseUntilMs, JSON.stringify(next)).toBe(until);
    }
  });
});

describe('useVpnRuntime actions', () => {
  it('ignores a second press while a toggle runs', async () => {
    const rendered = renderRuntime({ isHomeView: false });
    await settle();
    act(() => rendered.result.current.toggleVpnConnection());
    expect(rendered.result.current.isVpnActionInFlight).toBe(true);
    let second!: Promise<boolean>;
    act(() => {
      second = rendered.result.current.startVpnConnection();
    });
    await expect(second).resolves.toBe(false);
    expect(shell.channelCalls('vpn:toggle')).toHaveLength(1);
    expect(shell.channelCalls('vpn:start')).toHaveLength(0);

    await answer(shell.lastChannelCall('vpn:toggle'), ok(status('connecting')));
    expect(rendered.result.current).toMatchObject({ vpnState: 'connecting', isVpnActionInFlight: false });
  });

  it('sends the automatic flag and resolves with whether the back end accepted the start', async () => {
    const rendered = renderRuntime({ isHomeView: false });
    await settle();
    let started!: Promise<boolean>;
    act(() => {
      started = rendered.result.current.startVpnConnection(true);
    });
    expect(payloadOf(shell.lastChannelCall('vpn:start'))).toEqual({ automatic: true });
    await answer(shell.lastChannelCall('vpn:start'), ok(status('connected', { connectedAtMs: START })));
    await expect(started).resolves.toBe(true);
    expect(rendered.result.current.vpnState).toBe('connected');
  });

  it.each([
    ['an error envelope shows its text', (call: FakeShell['calls'][number]) => answer(call, failed('VPN_OPERATION_IN_PROGRESS', 'busy')), 'Another VPN operation is already in progress'],
    ['a rejection shows the generic action failure', (call: FakeShell['calls'][number]) => reject(call), 'The VPN action failed. Please try again'],
  ])('%s in the error state without a pause window', async (_label, settleCall, detail) => {
    const rendered = renderRuntime({ isHomeView: false });
    await settle();
    await emit(shell, 'vpn:onStatus', status('disconnected', { pauseStartedAtMs: START, pauseUntilMs: START + 1000 }));
    let started!: Promise<boolean>;
    act(() => {
      started = rendered.result.current.startVpnConnection();
    });
    await settleCall(shell.lastChannelCall('vpn:start'));
    await expect(started).resolves.toBe(false);
    expect(rendered.result.current).toMatchObject({
      vpnState: 'error',
      vpnDetail: detail,
      pauseUntilMs: null,
      isVpnActionInFlight: false,
    });
  });

  it('never calls vpn:stop', async () => {
    const rendered = renderRuntime({ isHomeView: false });
    await settle();
    await emit(shell, 'vpn:onStatus', status('connected'));
    act(() => rendered.result.current.toggleVpnConnection());
    expect(shell.channelCalls('vpn:stop')).toHaveLength(0);
    expect(shell.channelCalls('vpn:toggle')).toHaveLength(1);
  });
});

describe('useVpnRuntime traffic', () => {
  async function connect(rendered: ReturnType<typeof renderRuntime>) {
    await settle();
    await emit(shell, 'vpn:onStatus', status('connected', { connectedAtMs: START }));
    return rendered;
  }

  function traffic(upload: unknown, download: unknown, ts: unknown) {
    return ok({ uploadTotalBytes: upload, downloadTotalBytes: download, ts });
  }

  it('divides by at least one second and gives 0 for a counter that went down', async () => {
    const rendered = await connect(renderRuntime());
    await answer(shell.lastChannelCall('vpn:getTraffic'), traffic(1000, 1000, START));
    expect(rendered.result.current.trafficSamples).toEqual([]);
    expect(rendered.result.current.trafficSnapshot).toEqual({ uploadTotalBytes: 1000, downloadTotalBytes: 1000, ts: START });

    await tick();
    await answer(shell.lastChannelCall('vpn:getTraffic'), traffic(3000, 500, START + 500));
    expect(rendered.result.current.trafficSamples).toEqual([
      { uploadRateBytes: 2000, downloadRateBytes: 0, ts: START + 500 },
    ]);

    await tick();
    await answer(shell.lastChannelCall('vpn:getTraffic'), traffic(7000, 'x', START + 2500));
    expect(rendered.result.current.trafficSamples[1]).toEqual({ uploadRateBytes: 2000, downloadRateBytes: 0, ts: START + 2500 });

    // A reading that is not newer adds no sample.
    await tick();
    await answer(shell.lastChannelCall('vpn:getTraffic'), traffic(9000, 0, START + 2500));
    expect(rendered.result.current.trafficSamples).toHaveLength(2);
  });

  it('skips a tick while the previous request runs and a failed one silently', async () => {
    await connect(renderRuntime());
    await tick();
    await tick();
    expect(shell.channelCalls('vpn:getTraffic')).toHaveLength(1);
    await answer(shell.lastChannelCall('vpn:getTraffic'), failed('SINGBOX_CONTROL_UNREACHABLE'));
    await tick();
    expect(shell.channelCalls('vpn:getTraffic')).toHaveLength(2);
    await reject(shell.lastChannelCall('vpn:getTraffic'));
    await tick();
    expect(shell.channelCalls('vpn:getTraffic')).toHaveLength(3);
  });

  it('keeps the last 36 samples and starts the rate again after leaving the home view', async () => {
    const rendered = await connect(renderRuntime());
    for (let reading = 0; reading <= 37; reading += 1) {
      if (reading > 0) await tick();
      await answer(shell.lastChannelCall('vpn:getTraffic'), traffic(reading * 100, 0, START + reading * 1000));
    }
    const samples = rendered.result.current.trafficSamples;
    expect(samples).toHaveLength(36);
    expect(samples[0].ts).toBe(START + 2000);
    expect(samples[35].ts).toBe(START + 37_000);

    rendered.rerender({ isHomeView: false, isRendererVisible: true });
    await tick(5000);
    const callsAway = shell.channelCalls('vpn:getTraffic').length;
    await tick(5000);
    expect(shell.channelCalls('vpn:getTraffic')).toHaveLength(callsAway);

    rendered.rerender({ isHomeView: true, isRendererVisible: true });
    await settle();
    await answer(shell.lastChannelCall('vpn:getTraffic'), traffic(90_000, 0, START + 60_000));
    expect(rendered.result.current.trafficSamples).toHaveLength(36);
    expect(rendered.result.current.trafficSamples[35].ts).toBe(START + 37_000);
    await tick();
    await answer(shell.lastChannelCall('vpn:getTraffic'), traffic(91_000, 0, START + 61_000));
    expect(rendered.result.current.trafficSamples[35]).toEqual({ uploadRateBytes: 1000, downloadRateBytes: 0, ts: START + 61_000 });
  });

  it('clears the traffic when the connection ends and on reset', async () => {
    const rendered = await connect(renderRuntime());
    await answer(shell.lastChannelCall('vpn:getTraffic'), traffic(100, 100, START));
    await tick();
    await answer(shell.lastChannelCall('vpn:getTraffic'), traffic(200, 200, START + 1000));
    expect(rendered.result.current.trafficSamples).toHaveLength(1);

    vi.setSystemTime(START + 9000);
    await emit(shell, 'vpn:onStatus', status('disconnected'));
    expect(rendered.result.current.trafficSamples).toEqual([]);
    expect(rendered.result.current.trafficSnapshot).toEqual({ uploadTotalBytes: 0, downloadTotalBytes: 0, ts: START + 9000 });

    await emit(shell, 'vpn:onStatus', status('connected', { pauseStartedAtMs: START, pauseUntilMs: START + 5 }));
    act(() => rendered.result.current.resetVpnState());
    expect(rendered.result.current).toMatchObject({
      vpnState: 'disconnected',
      vpnDetail: null,
      connectedDurationSeconds: 0,
      pauseStartedAtMs: null,
      pauseUntilMs: null,
      isVpnActionInFlight: false,
      trafficSamples: [],
    });
  });
});

describe('useVpnRuntime engine download', () => {
  it('opens the dialog exactly while a download runs', async () => {
    const rendered = renderRuntime({ isHomeView: false });
    await settle();
    await answer(shell.lastChannelCall('singboxDownload:getStatus'), ok({ isDownloading: true, downloadedBytes: 10, totalBytes: 100 }));
    expect(rendered.result.current).toMatchObject({
      isSingboxDownloadDialogOpen: true,
      singboxDownloadProgress: { downloadedBytes: 10, totalBytes: 100 },
    });
    await emit(shell, 'singboxDownload:onStatus', { isDownloading: false, downloadedBytes: 100, totalBytes: 100, ts: 2 });
    expect(rendered.result.current).toMatchObject({ isSingboxDownloadDialogOpen: false, singboxDownloadProgress: null });
  });
});
