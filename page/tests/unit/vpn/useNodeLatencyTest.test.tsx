import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EN_MESSAGES } from '../../../src/i18n/messages';
import { translate, type TranslateFn } from '../../../src/i18n/translate';
import { buildNodeList, type NodeRecord } from '../../../src/nodes/buildNodeList';
import { useNodeLatencyMap } from '../../../src/vpn/useNodeLatencyMap';
import { useNodeLatencyTest } from '../../../src/vpn/useNodeLatencyTest';
import { answer, failed, installShell, ok, payloadOf, reject, removeShell } from '../bridgeHarness';
import type { FakeShell } from '../fakeShell';

const t: TranslateFn = (key, params) => translate(EN_MESSAGES, key, params);
const NOW = Date.UTC(2025, 2, 10, 12, 0);

function nodeList(count: number): NodeRecord[] {
  return buildNodeList([{ node: Array.from({ length: count }, (_, at) => ({ id: `n${at + 1}` })) }]);
}

let shell: FakeShell;

function renderLatency(nodes: NodeRecord[]) {
  const isMountedRef = { current: true };
  return renderHook(
    ({ listed }) => {
      const [nodeLatencyById, setNodeLatencyById] = useNodeLatencyMap();
      const test = useNodeLatencyTest({ isMountedRef, nodes: listed, setNodeLatencyById, t });
      return { ...test, nodeLatencyById };
    },
    { initialProps: { listed: nodes } },
  );
}

function results(ids: string[], latency: (id: string) => unknown) {
  return ok({ results: ids.map((nodeId) => ({ nodeId, latencyMs: latency(nodeId) })) });
}

function testCall(at: number) {
  return shell.channelCalls('nodeLatency:test')[at];
}

function idsOf(call: FakeShell['calls'][number]) {
  return (payloadOf(call) as { nodeIds: string[] }).nodeIds;
}

function start(rendered: ReturnType<typeof renderLatency>) {
  act(() => {
    void rendered.result.current.testNodeLatencies();
  });
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
  shell = installShell();
});

afterEach(() => {
  removeShell();
  vi.useRealTimers();
});

describe('useNodeLatencyTest', () => {
  it('tests 12 nodes in calls of 5, 5 and 2, one at a time, then uploads once', async () => {
    const rendered = renderLatency(nodeList(12));
    start(rendered);
    expect(rendered.result.current.isNodeLatencyTesting).toBe(true);
    expect(payloadOf(shell.lastChannelCall('nodeLatency:syncTray'))).toEqual({ latencies: {} });

    const latency = (id: string) => (id === 'n2' ? null : Number(id.slice(1)) * 100 + 0.4);
    const expectedBatches = [['n1', 'n2', 'n3', 'n4', 'n5'], ['n6', 'n7', 'n8', 'n9', 'n10'], ['n11', 'n12']];
    for (const [at, batch] of expectedBatches.entries()) {
      expect(shell.channelCalls('nodeLatency:test')).toHaveLength(at + 1);
      expect(idsOf(testCall(at))).toEqual(batch);
      await answer(testCall(at), results(batch, latency));
    }
    expect(shell.channelCalls('nodeLatency:test')).toHaveLength(3);
    expect(rendered.result.current.nodeLatencyById.n1).toEqual({ latencyMs: 100 });
    expect(rendered.result.current.nodeLatencyById.n2).toEqual({ latencyMs: null });
    expect(rendered.result.current).toMatchObject({ isNodeLatencyTesting: false, nodeLatencyStatusMessage: null });

    const uploads = shell.channelCalls('nodeLatency:uploadResults');
    expect(uploads).toHaveLength(1);
    const upload = payloadOf(uploads[0]) as { tested_at: number; latencies: Record<string, number | null> };
    expect(upload.tested_at).toBe(NOW);
    expect(Object.keys(upload.latencies)).toHaveLength(12);
    expect(upload.latencies).toMatchObject({ n1: 100, n2: null, n12: 1200 });
    // The tray follows every whole map: the empty one, after each batch, and the final one.
    expect(payloadOf(shell.lastChannelCall('nodeLatency:syncTray'))).toEqual({ latencies: upload.latencies });
  });

  it('stops without upload or error when the selection changes during the second call', async () => {
    const rendered = renderLatency(nodeList(12));
    start(rendered);
    await answer(testCall(0), results(idsOf(testCall(0)), () => 80));
    act(() => rendered.result.current.invalidateNodeLatencyTest());
    expect(rendered.result.current.isNodeLatencyTesting).toBe(false);
    await answer(testCall(1), results(idsOf(testCall(1)), () => 90));

    expect(shell.channelCalls('nodeLatency:test')).toHaveLength(2);
    expect(shell.channelCalls('nodeLatency:uploadResults')).toHaveLength(0);
    expect(rendered.result.current.nodeLatencyStatusMessage).toBeNull();
    // The results of the first batch stay; the discarded reply changed nothing.
    expect(Object.keys(rendered.result.current.nodeLatencyById)).toEqual(['n1', 'n2', 'n3', 'n4', 'n5']);

    // A new test may start at once.
    start(rendered);
    expect(shell.channelCalls('nodeLatency:test')).toHaveLength(3);
  });

  it('shows the no-results text when every node gave null, and still uploads the nulls', async () => {
    const rendered = renderLatency(nodeList(2));
    start(rendered);
    await answer(testCall(0), ok({ results: [
      { nodeId: 'n1', latencyMs: null },
      { nodeId: ' n2 ', latencyMs: 0 },
      { nodeId: '  ', latencyMs: 50 },
      { latencyMs: 60 },
    ] }));
    expect(rendered.result.current.nodeLatencyStatusMessage).toBe('No node answered the latency test');
    expect(payloadOf(shell.lastChannelCall('nodeLatency:uploadResults'))).toEqual({
      tested_at: NOW,
      latencies: { n1: null, n2: null },
    });
  });

  it.each([
    ['an error envelope shows its text', (call: FakeShell['calls'][number]) => answer(call, failed('LATENCY_TEST_FAILED', 'probe broke')), 'probe broke'],
    ['a rejection shows the unknown-error text', (call: FakeShell['calls'][number]) => reject(call), 'An unknown error occurred'],
  ])('%s and keeps earlier batches', async (_label, settleCall, message) => {
    const rendered = renderLatency(nodeList(7));
    start(rendered);
    await answer(testCall(0), results(idsOf(testCall(0)), () => 40));
    await settleCall(testCall(1));
    expect(rendered.result.current).toMatchObject({ isNodeLatencyTesting: false, nodeLatencyStatusMessage: message });
    expect(Object.keys(rendered.result.current.nodeLatencyById)).toHaveLength(5);
    expect(shell.channelCalls('nodeLatency:uploadResults')).toHaveLength(0);
  });

  it('does nothing while a test runs or without nodes', async () => {
    const rendered = renderLatency([]);
    expect(rendered.result.current.isNodeLatencyTestDisabled).toBe(true);
    start(rendered);
    expect(shell.channelCalls('nodeLatency:test')).toHaveLength(0);

    rendered.rerender({ listed: nodeList(3) });
    start(rendered);
    start(rendered);
    expect(shell.channelCalls('nodeLatency:test')).toHaveLength(1);
  });

  it('reset empties the map and the tray; invalidation keeps both', async () => {
    const rendered = renderLatency(nodeList(1));
    start(rendered);
    await answer(testCall(0), results(['n1'], () => 70));
    const syncs = shell.channelCalls('nodeLatency:syncTray').length;
    act(() => rendered.result.current.invalidateNodeLatencyTest());
    expect(rendered.result.current.nodeLatencyById).toEqual({ n1: { latencyMs: 70 } });
    expect(shell.channelCalls('nodeLatency:syncTray')).toHaveLength(syncs);
    act(() => rendered.result.current.resetNodeLatencyState());
    expect(rendered.result.current.nodeLatencyById).toEqual({});
    expect(payloadOf(shell.lastChannelCall('nodeLatency:syncTray'))).toEqual({ latencies: {} });
  });
});
