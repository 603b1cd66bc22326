import { BRIDGE_METHODS, isEventChannel, type EventChannel } from './ipcChannels';
import type { ShellEvent, ShellInternals } from './shellInternals';

export type AppError = {
  code: string;
  message: string;
  details?: unknown;
};

export type IpcInvokeResponse<T = unknown> = {
  ok: boolean;
  data: T;
  error: AppError | null;
};

export type InvokeMethod = (payload?: unknown) => Promise<IpcInvokeResponse>;
export type Unsubscribe = () => void;
export type SubscribeMethod = (handler: (payload: unknown) => void) => Unsubscribe;

type BridgeOf<T> = {
  readonly [K in keyof T]: T[K] extends string
    ? T[K] extends EventChannel
      ? SubscribeMethod
      : InvokeMethod
    : BridgeOf<T[K]>;
};

export type AppBridge = BridgeOf<typeof BRIDGE_METHODS>;

declare global {
  interface Window {
    app?: AppBridge;
  }
}

// The installed bridge; only code that runs inside the shell calls this.
export function appBridge(): AppBridge {
  if (!window.app) throw new Error('[wevra-bridge] window.app is not installed');
  return window.app;
}

function shellInternals(): ShellInternals {
  const internals = window.__WEVRA_INTERNALS__;
  if (!internals) throw new Error('[wevra-bridge] Shell internals are missing');
  return internals;
}

function invokeChannel(channel: string, payload: unknown): Promise<IpcInvokeResponse> {
  // No argument means no payload key at all; the back end reads that as null.
  const request = payload === undefined ? { channel } : { channel, payload };
  return shellInternals().invoke('ipc_invoke', { request }) as Promise<IpcInvokeResponse>;
}

function removeListener(channel: string, eventId: number): void {
  window.__WEVRA_EVENT_PLUGIN_INTERNALS__?.unregisterListener(channel, eventId);
  shellInternals()
    .invoke('plugin:event|unlisten', { event: channel, eventId })
    .catch(() => {
      // The listener is already gone on the page side; nothing more can be done.
    });
}

function subscribeChannel(channel: string, handler: (payload: unknown) => void): Unsubscribe {
  const internals = shellInternals();
  let cancelled = false;
  let remove: (() => void) | null = null;

  const callbackId = internals.transformCallback((message) => {
    // Events can still arrive between the unsubscribe and the listen's answer; the caller has
    // already let go of this handler by then.
    if (cancelled) return;
    handler((message as ShellEvent | null | undefined)?.payload);
  }, false);

  internals
    .invoke('plugin:event|listen', { event: channel, target: { kind: 'Any' }, handler: callbackId })
    .then(
      (eventId) => {
        const id = eventId as number;
        // An unsubscribe that came before the shell answered must still leave nothing behind.
        if (cancelled) {
          removeListener(channel, id);
        } else {
          remove = () => removeListener(channel, id);
        }
      },
      (error: unknown) => {
        console.error(`[wevra-bridge] Failed to subscribe to ${channel}`, error);
      },
    );

  return () => {
    if (cancelled) return;
    cancelled = true;
    const pending = remove;
    remove = null;
    pending?.();
  };
}

function buildGroup(methods: Record<string, unknown>): Record<string, unknown> {
  const group: Record<string, unknown> = {};
  for (const [name, entry] of Object.entries(methods)) {
    if (typeof entry === 'string') {
      const channel = entry;
      group[name] = isEventChannel(channel)
        ? (handler: (payload: unknown) => void) => subscribeChannel(channel, handler)
        : (payload?: unknown) => invokeChannel(channel, payload);
    } else {
      group[name] = buildGroup(entry as Record<string, unknown>);
    }
  }
  return group;
}

export function createAppBridge(): AppBridge {
  return buildGroup(BRIDGE_METHODS) as AppBridge;
}

// window.app exists only inside the shell; elsewhere it stays undefined.
export function installAppBridge(target: Window = window): void {
  if (target.__WEVRA_INTERNALS__) {
    target.app = createAppBridge();
  }
}

// For callers that cannot work without the shell: a missing bridge is a failure of the call.
export function requireAppBridge(): AppBridge {
  if (!window.app) throw new Error('[wevra-bridge] window.app is not installed');
  return window.app;
}
