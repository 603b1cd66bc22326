import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_NODE_LIST_FALLBACK_TEXT } from '../../../src/nodes/buildNodeList';
import { useSelectionState, type AuthenticatedSelectionSession } from '../../../src/selection/useSelectionState';
import { SettingsProvider, useSettings } from '../../../src/settings/SettingsProvider';
import { answer, emit, failed, installShell, loadSettings, ok, payloadOf, reject, removeShell, settle } from '../bridgeHarness';
import type { FakeShell } from '../fakeShell';
import { settingsRecord } from '../settings/settingsRecord';

const SESSION: AuthenticatedSelectionSession = {
  packages: [
    { sid: 1, node: [{ id: 'a', name: 'Alpha', country: 'jp' }] },
    { sid: '2', node: [{ id: 'b', name: 'Bravo', country: 'ru' }, { id: 'c', name: 'Charlie' }] },
  ],
  dynamicRateCases: {},
  serverTimezone: '+08:00',
  responseAt: 1700000000,
};

let shell: FakeShell;
let invalidate: ReturnType<typeof vi.fn>;

function renderSelection(visible = true) {
  const isMountedRef = { current: true };
  const hook = renderHook(
    ({ isRendererVisible }) => ({
      selection: useSelectionState({
        isMountedRef,
        isRendererVisible,
        nodeListFallbackText: DEFAULT_NODE_LIST_FALLBACK_TEXT,
        onInvalidateNodeLatencyTest: invalidate,
      }),
      settings: useSettings(),
    }),
    { wrapper: SettingsProvider, initialProps: { isRendererVisible: visible } },
  );
  return { ...hook, isMountedRef };
}

type Rendered = ReturnType<typeof renderSelection>;

// Applies a session while the VPN is down and answers its selection read.
async function applySession(rendered: Rendered, stored: unknown, session = SESSION) {
  let applied!: Promise<boolean>;
  act(() => {
    applied = rendered.result.current.selection.applyAuthenticatedSelectionState(session, { isConnected: false });
  });
  await answer(shell.lastChannelCall('selection:get'), ok(stored));
  return applied;
}

beforeEach(() => {
  shell = installShell();
  invalidate = vi.fn();
});

afterEach(() => {
  removeShell();
  vi.restoreAllMocks();
});

describe('useSelectionState', () => {
  it('applies a session with the stored selection and builds the chosen package alone', async () => {
    const rendered = renderSelection();
    await expect(applySession(rendered, { modeKey: 'mode.global', productSid: '2', nodeId: ' c ' })).resolves.toBe(true);
    const { selection } = rendered.result.current;
    expect(invalidate).toHaveBeenCalled();
    expect(selection).toMatchObject({
      selectedModeKey: 'mode.global',
      selectedPackageIndex: 1,
      selectedNodeId: 'c',
      serverTimezone: '+08:00',
      responseAt: 1700000000,
    });
    expect(selection.nodes.map((node) => node.id)).toEqual(['b', 'c']);
    expect(selection.selectedNode?.name).toBe('Charlie');
    expect(selection.selectedPackage).toBe((SESSION.packages as unknown[])[1]);
  });

  it.each([
    ['an unmatched sid shows the first package and drops a node it lacks', ok({ modeKey: 'mode.split', productSid: 9, nodeId: 'b' }), 'mode.split'],
    ['an unknown mode falls back to smart', ok({ modeKey: 'mode.turbo', productSid: null, nodeId: null }), 'mode.smart'],
    ['a failed read keeps the default selection', failed('APP_STORE_READ_FAILED'), 'mode.smart'],
  ])('%s', async (_label, reply, modeKey) => {
    const rendered = renderSelection();
    act(() => {
      void rendered.result.current.selection.applyAuthenticatedSelectionState(SESSION, { isConnected: false });
    });
    await answer(shell.lastChannelCall('selection:get'), reply);
    expect(rendered.result.current.selection).toMatchObject({
      selectedModeKey: modeKey,
      selectedPackageIndex: 0,
      selectedNodeId: null,
      selectedNode: null,
    });
    expect(shell.channelCalls('selection:set')).toHaveLength(0);
  });

  it('falls back to the default selection when the read is rejected', async () => {
    const rendered = renderSelection();
    let applied!: Promise<boolean>;
    act(() => {
      applied = rendered.result.current.selection.applyAuthenticatedSelectionState(SESSION, { isConnected: false });
    });
    await reject(shell.lastChannelCall('selection:get'));
    await expect(applied).resolves.toBe(true);
    expect(rendered.result.current.selection.nodes.map((node) => node.id)).toEqual(['a']);
  });

  it('hides local nodes from the list while the stored selection keeps their id', async () => {
    const rendered = renderSelection();
    await loadSettings(shell, rendered.result.current.settings, settingsRecord({ localNodesEnabled: false, usageRegion: 'russia' }));
    await applySession(rendered, { modeKey: 'mode.global', productSid: 2, nodeId: 'c' });
    expect(rendered.result.current.selection.nodes.map((node) => node.id)).toEqual(['c']);

    await emit(shell, 'selection:onChange', { selection: { modeKey: 'mode.global', productSid: 2, nodeId: 'b' }, ts: 1 });
    expect(rendered.result.current.selection.selectedNodeId).toBe('b');
    expect(rendered.result.current.selection.selectedNode).toBeNull();
    expect(shell.channelCalls('selection:set')).toHaveLength(0);

    await loadSettings(shell, rendered.result.current.settings, settingsRecord({ localNodesEnabled: true, usageRegion: 'russia' }));
    expect(rendered.result.current.selection.selectedNode?.id).toBe('b');
  });

  it('drops a choice made while another is being saved', async () => {
    const rendered = renderSelection();
    await applySession(rendered, { modeKey: 'mode.smart', productSid: 2, nodeId: null });

    let modeSaved!: Promise<boolean>;
    let nodeSaved!: Promise<boolean>;
    act(() => {
      modeSaved = rendered.result.current.selection.selectMode('mode.global');
    });
    expect(rendered.result.current.selection.isSelectionSaving).toBe(true);
    act(() => {
      nodeSaved = rendered.result.current.selection.selectNode(rendered.result.current.selection.nodes[0]);
    });
    await expect(nodeSaved).resolves.toBe(false);
    expect(shell.channelCalls('selection:set').map(payloadOf)).toEqual([{ modeKey: 'mode.global' }]);
    // Nothing shows before the back end has stored the choice.
    expect(rendered.result.current.selection.selectedModeKey).toBe('mode.smart');

    await answer(shell.lastChannelCall('selection:set'), ok({ modeKey: 'mode.global', productSid: 2, nodeId: null }));
    await expect(modeSaved).resolves.toBe(true);
    expect(rendered.result.current.selection).toMatchObject({ selectedModeKey: 'mode.global', isSelectionSaving: false });
  });

  it('keeps the previous choice when a save fails, and logs it', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const rendered = renderSelection();
    await applySession(rendered, { modeKey: 'mode.smart', productSid: 1, nodeId: 'a' });

    for (const settleSave of [
      (call: FakeShell['calls'][number]) => answer(call, failed('APP_STORE_WRITE_FAILED')),
      (call: FakeShell['calls'][number]) => reject(call),
    ]) {
      let saved!: Promise<boolean>;
      act(() => {
        saved = rendered.result.current.selection.selectMode('mode.direct');
      });
      await settleSave(shell.lastChannelCall('selection:set'));
      await expect(saved).resolves.toBe(false);
      expect(rendered.result.current.selection).toMatchObject({ selectedModeKey: 'mode.smart', isSelectionSaving: false });
    }
    expect(logged.mock.calls.map((call) => call[0])).toEqual([
      '[selection] Failed to persist selection',
      '[selection] Failed to persist selection',
    ]);
  });

  it('saves a package choice with the node cleared and shows what the back end stored', async () => {
    const rendered = renderSelection();
    await applySession(rendered, { modeKey: 'mode.smart', productSid: 1, nodeId: 'a' });
    await expect(rendered.result.current.selection.selectPackage(5)).resolves.toBe(false);

    invalidate.mockClear();
    let saved!: Promise<boolean>;
    act(() => {
      saved = rendered.result.current.selection.selectPackage(1);
    });
    expect(invalidate).toHaveBeenCalled();
    expect(payloadOf(shell.lastChannelCall('selection:set'))).toEqual({ productSid: 2, nodeId: null });
    await answer(shell.lastChannelCall('selection:set'), ok({ modeKey: 'mode.smart', productSid: 2, nodeId: 'b' }));
    await expect(saved).resolves.toBe(true);
    expect(rendered.result.current.selection).toMatchObject({ selectedPackageIndex: 1, selectedNodeId: 'b' });
  });

  it('holds a new package list while connected and applies it when flushed', async () => {
    const rendered = renderSelection();
    await applySession(rendered, { modeKey: 'mode.smart', productSid: 1, nodeId: 'a' });
    const refreshed = { ...SESSION, packages: [{ sid: 1, node: [{ id: 'z', name: 'Zulu' }] }] };
    const older = { ...SESSION, packages: [{ sid: 1, node: [{ id: 'old' }] }] };

    for (const held of [older, refreshed]) {
      let applied!: Promise<boolean>;
      act(() => {
        applied = rendered.result.current.selection.applyAuthenticatedSelectionState(held, { isConnected: true });
      });
      await expect(applied).resolves.toBe(false);
    }
    expect(rendered.result.current.selection.nodes.map((node) => node.id)).toEqual(['a']);

    let flushed!: Promise<boolean>;
    act(() => {
      flushed = rendered.result.current.selection.flushPendingAuthenticatedSelectionState();
    });
    await answer(shell.lastChannelCall('selection:get'), ok({ modeKey: 'mode.smart', productSid: 1, nodeId: 'z' }));
    await expect(flushed).resolves.toBe(true);
    expect(rendered.result.current.selection.nodes.map((node) => node.id)).toEqual(['z']);
    await expect(rendered.result.current.selection.flushPendingAuthenticatedSelectionState()).resolves.toBe(false);
  });

  it('ignores a change event while hidden and reads the selection again when shown', async () => {
    const rendered = renderSelection();
    await applySession(rendered, { modeKey: 'mode.smart', productSid: 2, nodeId: 'b' });
    rendered.rerender({ isRendererVisible: false });
    await settle();
    const readsBefore = shell.channelCalls('selection:get').length;

    await emit(shell, 'selection:onChange', { selection: { modeKey: 'mode.direct', productSid: 2, nodeId: 'c' } });
    expect(rendered.result.current.selection.selectedModeKey).toBe('mode.smart');
    expect(shell.channelCalls('selection:get')).toHaveLength(readsBefore);

    rendered.rerender({ isRendererVisible: true });
    await settle();
    expect(shell.channelCalls('selection:get')).toHaveLength(readsBefore + 1);
    await answer(shell.lastChannelCall('selection:get'), ok({ modeKey: 'mode.direct', productSid: 2, nodeId: 'c' }));
    expect(rendered.result.current.selection).toMatchObject({ selectedModeKey: 'mode.direct', selectedNodeId: 'c' });

    await emit(shell, 'selection:onChange', { selection: { modeKey: 'mode.split', productSid: 2, nodeId: 'c' } });
    expect(rendered.result.current.selection.selectedModeKey).toBe('mode.split');
  });

  it('drops a read made for a visibility that has changed since', async () => {
    const rendered = renderSelection();
    await applySession(rendered, { modeKey: 'mode.smart', productSid: 1, nodeId: null });
    const staleRead = shell.lastChannelCall('selection:get');
    rendered.rerender({ isRendererVisible: false });
    await answer(staleRead, ok({ modeKey: 'mode.global', productSid: 1, nodeId: null }));
    expect(rendered.result.current.selection.selectedModeKey).toBe('mode.smart');
  });

  it('resets to the empty state and forgets a held session', async () => {
    const rendered = renderSelection();
    await applySession(rendered, { modeKey: 'mode.global', productSid: 2, nodeId: 'b' });
    await act(async () => {
      await rendered.result.current.selection.applyAuthenticatedSelectionState(SESSION, { isConnected: true });
    });
    act(() => rendered.result.current.selection.resetSelectionState());
    expect(rendered.result.current.selection).toMatchObject({
      packages: [],
      selectedPackage: null,
      selectedPackageIndex: 0,
      selectedModeKey: 'mode.smart',
      selectedNodeId: null,
      nodes: [],
      serverTimezone: null,
      responseAt: null,
    });
    await expect(rendered.result.current.selection.flushPendingAuthenticatedSelectionState()).resolves.toBe(false);
  });
});
