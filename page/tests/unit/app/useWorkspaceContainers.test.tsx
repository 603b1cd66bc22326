import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useWorkspaceContainers } from '../../../src/app/useWorkspaceContainers';
import { EN_MESSAGES } from '../../../src/i18n/messages';
import { translate, type TranslateFn } from '../../../src/i18n/translate';
import { DEFAULT_NODE_LIST_FALLBACK_TEXT } from '../../../src/nodes/buildNodeList';
import { SettingsProvider } from '../../../src/settings/SettingsProvider';
import { answer, emit, installShell, ok, payloadOf, removeShell, settle } from '../bridgeHarness';
import type { FakeShell } from '../fakeShell';

vi.mock('../../../src/discord/discordPresence', () => ({
  syncDiscordPresence: vi.fn(),
  stopDiscordPresence: vi.fn(),
}));

const t: TranslateFn = (key, params) => translate(EN_MESSAGES, key, params);
const FIRST = { packages: [{ sid: 1, node: [{ id: 'a' }, { id: 'b' }] }], dynamicRateCases: {}, serverTimezone: null, responseAt: 1 };
const SECOND = { packages: [{ sid: 1, node: [{ id: 'z' }] }], dynamicRateCases: {}, serverTimezone: null, responseAt: 2 };

let shell: FakeShell;

function renderWorkspace() {
  const isMountedRef = { current: true };
  return renderHook(
    () =>
      useWorkspaceContainers({
        isMountedRef,
        isRendererVisible: true,
        nodeListFallbackText: DEFAULT_NODE_LIST_FALLBACK_TEXT,
        affiliateInviteUrl: null,
        isHomeView: false,
        t,
      }),
    { wrapper: SettingsProvider },
  );
}

type Rendered = ReturnType<typeof renderWorkspace>;

async function applySession(rendered: Rendered, session: typeof FIRST, stored: unknown) {
  let applied!: Promise<boolean>;
  act(() => {
    applied = rendered.result.current.onApplyAuthenticatedSelectionState(session);
  });
  await settle();
  const reads = shell.channelCalls('selection:get');
  await answer(reads[reads.length - 1], ok(stored));
  return applied;
}

async function measure(rendered: Rendered) {
  act(() => {
    void rendered.result.current.latency.testNodeLatencies();
  });
  const call = shell.lastChannelCall('nodeLatency:test');
  await answer(call, ok({ results: (payloadOf(call) as { nodeIds: string[] }).nodeIds.map((nodeId) => ({ nodeId, latencyMs: 50 })) }));
}

beforeEach(() => {
  shell = installShell();
});

afterEach(() => {
  removeShell();
});

describe('useWorkspaceContainers', () => {
  it('holds a package list under a running VPN and applies it, with the latency reset, once disconnected', async () => {
    const rendered = renderWorkspace();
    await settle();
    await expect(applySession(rendered, FIRST, { modeKey: 'mode.global', productSid: 1, nodeId: 'a' })).resolves.toBe(true);
    await measure(rendered);
    expect(Object.keys(rendered.result.current.nodeLatencyById)).toEqual(['a', 'b']);

    await emit(shell, 'vpn:onStatus', { state: 'connecting', detail: null });
    let held!: Promise<boolean>;
    act(() => {
      held = rendered.result.current.onApplyAuthenticatedSelectionState(SECOND);
    });
    await expect(held).resolves.toBe(false);
    expect(rendered.result.current.selection.nodes.map((node) => node.id)).toEqual(['a', 'b']);
    expect(Object.keys(rendered.result.current.nodeLatencyById)).toEqual(['a', 'b']);

    await emit(shell, 'vpn:onStatus', { state: 'disconnected', detail: null });
    await answer(shell.lastChannelCall('selection:get'), ok({ modeKey: 'mode.global', productSid: 1, nodeId: 'z' }));
    expect(rendered.result.current.selection.nodes.map((node) => node.id)).toEqual(['z']);
    expect(rendered.result.current.selection.selectedNodeId).toBe('z');
    expect(rendered.result.current.nodeLatencyById).toEqual({});
    expect(payloadOf(shell.lastChannelCall('nodeLatency:syncTray'))).toEqual({ latencies: {} });
  });

  it('stops a running latency test when the selection changes', async () => {
    const rendered = renderWorkspace();
    await settle();
    await applySession(rendered, FIRST, { modeKey: 'mode.global', productSid: 1, nodeId: 'a' });
    act(() => {
      void rendered.result.current.latency.testNodeLatencies();
    });
    expect(rendered.result.current.latency.isNodeLatencyTesting).toBe(true);
    const inFlight = shell.lastChannelCall('nodeLatency:test');

    await emit(shell, 'selection:onChange', { selection: { modeKey: 'mode.global', productSid: 1, nodeId: 'b' } });
    expect(rendered.result.current.latency.isNodeLatencyTesting).toBe(false);
    await answer(inFlight, ok({ results: [{ nodeId: 'a', latencyMs: 10 }, { nodeId: 'b', latencyMs: 20 }] }));
    expect(rendered.result.current.nodeLatencyById).toEqual({});
    expect(shell.channelCalls('nodeLatency:uploadResults')).toHaveLength(0);
  });

  it('starts the automatic connection and resets all three containers', async () => {
    const rendered = renderWorkspace();
    await settle();
    await applySession(rendered, FIRST, { modeKey: 'mode.split', productSid: 1, nodeId: 'a' });
    await measure(rendered);
    act(() => {
      void rendered.result.current.onStartupAutoConnect();
    });
    expect(payloadOf(shell.lastChannelCall('vpn:start'))).toEqual({ automatic: true });
    await answer(shell.lastChannelCall('vpn:start'), ok({ state: 'connected', detail: null, connectedAtMs: 5 }));

    act(() => rendered.result.current.resetWorkspaceContainers());
    expect(rendered.result.current.selection.packages).toEqual([]);
    expect(rendered.result.current.nodeLatencyById).toEqual({});
    expect(rendered.result.current.vpn.vpnState).toBe('disconnected');
  });
});
