// The page side of the webview shell: a command call with named arguments and a callback
// registry, plus the event plugin's listener registry.
export type ShellInternals = {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(callback: (message: unknown) => void, once?: boolean): number;
};

export type ShellEventPluginInternals = {
  unregisterListener(event: string, eventId: number): void;
};

export type ShellEvent = {
  event?: string;
  id?: number;
  payload?: unknown;
};

declare global {
  interface Window {
    __WEVRA_INTERNALS__?: ShellInternals;
    __WEVRA_EVENT_PLUGIN_INTERNALS__?: ShellEventPluginInternals;
  }
}
