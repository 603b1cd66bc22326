import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createAppBridge, installAppBridge, type AppBridge } from '../../src/bridge/createAppBridge';
import { BRIDGE_METHODS, IPC_CHANNELS, isEventChannel } from '../../src/bridge/ipcChannels';
import { FakeShell, flushPromises } from './fakeShell';

type FakeWindow = {
  __WEVRA_INTERNALS__?: FakeShell['internals'];
  __WEVRA_EVENT_PLUGIN_INTERNALS__?: FakeShell['eventInternals'];
  app?: AppBridge;
};

let shell: FakeShell;
let fakeWindow: FakeWindow;

beforeEach(() => {
  shell = new FakeShell();
  fakeWindow = {
    __WEVRA_INTERNALS__: shell.internals,
    __WEVRA_EVENT_PLUGIN_INTERNALS__: shell.eventInternals,
  };
  vi.stubGlobal('window', fakeWindow);
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function leaves(tree: Record<string, unknown>, path: string[] = []): Array<[string[], string]> {
  return Object.entries(tree).flatMap(([name, entry]) =>
    typeof entry === 'string'
      ? [[[...path, name], entry] as [string[], string]]
      : leaves(entry as Record<string, unknown>, [...path, name]),
  );
}

function methodAt(bridge: AppBridge, path: string[]): unknown {
  return path.reduce<unknown>((node, name) => (node as Record<string, unknown>)[name], bridge);
}

describe('channel table', () => {
  it('names every channel by its group and method in upper snake case', () => {
    for (const [key, channel] of Object.entries(IPC_CHANNELS)) {
      const upper = channel
        .replace(':', '_')
        .replace(/([a-z0-9])([A-Z])/g, '$1_$2')
        .toUpperCase();
      expect(key).toBe(upper);
    }
  });

  it('has 44 invocations and 4 events, each in the method tree once', () => {
    const channels = Object.values(IPC_CHANNELS);
    expect(channels.filter(isEventChannel).sort()).toEqual(
      ['selection:onChange', 'singboxDownload:onStatus', 'vpn:onStatus', 'window:onMaximizeChange'],
    );
    expect(channels.filter((c) => !isEventChannel(c))).toHaveLength(44);
    expect(leaves(BRIDGE_METHODS).map(([, c]) => c).sort()).toEqual([...channels].sort());
  });

  it('takes ":on" with a lower-case letter as an invocation', () => {
    expect(isEventChannel('x:onStatus')).toBe(true);
    expect(isEventChannel('x:online')).toBe(false);
    expect(isEventChannel('x:getOnStatus')).toBe(false);
  });

  it('puts the window channels under windowControls and the app channels at the top', () => {
    expect(BRIDGE_METHODS.windowControls.isMaximized).toBe('window:isMaximized');
    expect(Object.keys(BRIDGE_METHODS)).toEqual([
      'openExternal', 'getAvatar', 'getVersionControl', 'getClientAnnouncement',
      'markClientAnnouncementShown', 'consumeStartupAutoRefresh', 'notifyBootstrapComplete',
      'revealWindow', 'ensureRuntimeConfigReady', 'auth', 'product', 'singboxDownload', 'vpn',
      'nodeLatency', 'checker', 'settings', 'selection', 'discord', 'windowControls',
    ]);
  });
});

describe('installAppBridge', () => {
  it('installs window.app only when the shell internals exist', () => {
    const bare: FakeWindow = {};
    installAppBridge(bare as unknown as Window);
    expect(bare.app).toBeUndefined();

    installAppBridge(fakeWindow as unknown as Window);
    expect(typeof fakeWindow.app?.vpn.getStatus).toBe('function');
  });
});

describe('invocation', () => {
  it('calls ipc_invoke with channel and payload and hands back the envelope unchanged', async () => {
    const bridge = createAppBridge();
    const reply = bridge.nodeLatency.test({ nodeIds: ['a'] });
    const call = shell.lastCall('ipc_invoke');
    expect(call.args).toEqual({ request: { channel: 'nodeLatency:test', payload: { nodeIds: ['a'] } } });
    const envelope = { ok: false, data: null, error: { code: 'X', message: 'y', details: null } };
    call.resolve(envelope);
    await expect(reply).resolves.toBe(envelope);
  });

  it('sends no payload key when called without an argument', () => {
    createAppBridge().vpn.getStatus();
    const request = (shell.lastCall('ipc_invoke').args as { request: object }).request;
    expect(request).toEqual({ channel: 'vpn:getStatus' });
    expect(Object.keys(request)).toEqual(['channel']);
  });

  it('passes a payload of null on as null', () => {
    createAppBridge().auth.setLoginIdentity(null);
    expect(shell.lastCall('ipc_invoke').args).toEqual({
      request: { channel: 'auth:setLoginIdentity', payload: null },
    });
  });

  it('lets a shell rejection through', async () => {
    const reply = createAppBridge().settings.get();
    shell.lastCall('ipc_invoke').reject(new Error('refused'));
    await expect(reply).rejects.toThrow('refused');
  });

  it('gives every invocation leaf an ipc_invoke call of its own channel', () => {
    const bridge = createAppBridge();
    for (const [path, channel] of leaves(BRIDGE_METHODS)) {
      if (isEventChannel(channel)) continue;
      (methodAt(bridge, path) as () => Promise<unknown>)();
      expect(shell.lastCall('ipc_invoke').args).toEqual({ request: { channel } });
    }
    expect(shell.callsOf('ipc_invoke')).toHaveLength(44);
  });
});

describe('subscription', () => {
  function listenCall() {
    const call = shell.lastCall('plugin:event|listen');
    return { call, args: call.args as { event: string; target: unknown; handler: number } };
  }

  it('listens on the channel and hands the handler only the payload', () => {
    const received: unknown[] = [];
    const unsubscribe = createAppBridge().vpn.onStatus((payload) => received.push(payload));
    expect(typeof unsubscribe).toBe('function');

    const { args } = listenCall();
    expect(args.event).toBe('vpn:onStatus');
    expect(args.target).toEqual({ kind: 'Any' });
    expect(shell.callbacks.get(args.handler)?.once).toBe(false);

    shell.deliver(args.handler, { event: 'vpn:onStatus', id: 7, payload: { state: 'connected' } });
    expect(received).toEqual([{ state: 'connected' }]);
  });

  it('removes the listener at once when unsubscribed after the listen completed', async () => {
    const unsubscribe = createAppBridge().selection.onChange(() => {});
    listenCall().call.resolve(11);
    await flushPromises();
    expect(shell.unregistered).toEqual([]);

    unsubscribe();
    expect(shell.unregistered).toEqual([['selection:onChange', 11]]);
    expect(shell.lastCall('plugin:event|unlisten').args).toEqual({
      event: 'selection:onChange',
      eventId: 11,
    });

    unsubscribe();
    expect(shell.callsOf('plugin:event|unlisten')).toHaveLength(1);
  });

  it('leaves no listener behind when unsubscribed before the listen completed', async () => {
    const unsubscribe = createAppBridge().singboxDownload.onStatus(() => {});
    unsubscribe();
    expect(shell.callsOf('plugin:event|unlisten')).toHaveLength(0);

    listenCall().call.resolve(42);
    await flushPromises();
    expect(shell.unregistered).toEqual([['singboxDownload:onStatus', 42]]);
    expect(shell.callsOf('plugin:event|unlisten').map((c) => c.args)).toEqual([
      { event: 'singboxDownload:onStatus', eventId: 42 },
    ]);

    unsubscribe();
    await flushPromises();
    expect(shell.callsOf('plugin:event|unlisten')).toHaveLength(1);
  });

  it('hands no event to the handler once unsubscribed, while the listen is still open', async () => {
    const received: unknown[] = [];
    const unsubscribe = createAppBridge().vpn.onStatus((payload) => received.push(payload));
    const { call, args } = listenCall();
    shell.deliver(args.handler, { payload: 1 });
    unsubscribe();
    shell.deliver(args.handler, { payload: 2 });
    call.resolve(5);
    await flushPromises();
    expect(received).toEqual([1]);
    expect(shell.unregistered).toEqual([['vpn:onStatus', 5]]);
  });

  it('logs a failed listen and makes the unsubscribe do nothing', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const unsubscribe = createAppBridge().windowControls.onMaximizeChange(() => {});
    const failure = new Error('denied');
    listenCall().call.reject(failure);
    await flushPromises();
    expect(logged).toHaveBeenCalledWith('[wevra-bridge] Failed to subscribe to window:onMaximizeChange', failure);

    unsubscribe();
    expect(shell.unregistered).toEqual([]);
    expect(shell.callsOf('plugin:event|unlisten')).toHaveLength(0);
  });

  it('keeps two subscriptions of one channel apart', async () => {
    const bridge = createAppBridge();
    const first = bridge.vpn.onStatus(() => {});
    shell.lastCall('plugin:event|listen').resolve(1);
    bridge.vpn.onStatus(() => {});
    shell.lastCall('plugin:event|listen').resolve(2);
    await flushPromises();
    first();
    expect(shell.unregistered).toEqual([['vpn:onStatus', 1]]);
  });
});
