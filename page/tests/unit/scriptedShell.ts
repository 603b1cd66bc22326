import { installAppBridge, type AppError, type IpcInvokeResponse } from '../../src/bridge/createAppBridge';
import { settingsRecord } from './settings/settingsRecord';

export type Answer = IpcInvokeResponse | 'pending' | 'reject';
type Script = Answer | ((payload: unknown) => Answer | Promise<IpcInvokeResponse>);

type Call = { channel: string; payload: unknown; hasPayload: boolean };
type Held = { channel: string; resolve: (value: IpcInvokeResponse) => void; reject: (error: unknown) => void };

export function ok(data: unknown = null): IpcInvokeResponse {
  return { ok: true, data, error: null };
}

export function fail(code: string, message = `${code} message`, details?: unknown): IpcInvokeResponse {
  const error: AppError = { code, message, details };
  return { ok: false, data: null, error };
}

export const RUNTIME_CONFIG = {
  homePageUrl: 'https://home.example/',
  discordApplicationId: '',
  affiliatesUrlPrefix: 'https://home.example/aff?id=',
  tagPictureDownloadPrefix: 'https://img.example/tags/',
};

// A back end that answers each channel from a script; a channel scripted 'pending' (or left
// unscripted) waits until the test releases it. Installs itself as the shell of window.app.
export class ScriptedShell {
  readonly calls: Call[] = [];
  private readonly scripts = new Map<string, Script>();
  private readonly held: Held[] = [];

  constructor(scripts: Record<string, Script> = {}) {
    const defaults: Record<string, Script> = {
      'app:revealWindow': ok(),
      'app:notifyBootstrapComplete': ok(),
      'app:ensureRuntimeConfigReady': ok({ config: RUNTIME_CONFIG }),
      'app:consumeStartupAutoRefresh': ok({ shouldRefresh: false }),
      'auth:getSessionSummary': ok(null),
      'auth:getLoginIdentity': ok({ email: null }),
      'auth:setLoginIdentity': ok(),
      'auth:logout': ok({ ok: true }),
      'settings:get': ok(settingsRecord()),
      // The workspace containers' own reads.
      'selection:get': ok({ modeKey: 'mode.smart', productSid: null, nodeId: null }),
      'vpn:getStatus': ok({ state: 'disconnected' }),
      'singboxDownload:getStatus': ok({ isDownloading: false, downloadedBytes: 0, totalBytes: 0 }),
      'discord:stop': ok(),
      'discord:syncPresence': ok(),
      'nodeLatency:syncTray': ok(),
    };
    for (const [channel, script] of Object.entries({ ...defaults, ...scripts })) this.scripts.set(channel, script);
    window.__WEVRA_INTERNALS__ = {
      invoke: (command, args) => this.invoke(command, args),
      transformCallback: () => 0,
    };
    installAppBridge(window);
  }

  script(channel: string, script: Script): void {
    this.scripts.set(channel, script);
  }

  callsOf(channel: string): Call[] {
    return this.calls.filter((call) => call.channel === channel);
  }

  channels(): string[] {
    return this.calls.map((call) => call.channel);
  }

  // Answers the oldest waiting call of the channel.
  release(channel: string, answer: IpcInvokeResponse | 'reject'): void {
    const at = this.held.findIndex((held) => held.channel === channel);
    if (at < 0) throw new Error(`no waiting call of ${channel}`);
    const [held] = this.held.splice(at, 1);
    if (answer === 'reject') held.reject(new Error('refused by the shell'));
    else held.resolve(answer);
  }

  waiting(channel: string): number {
    return this.held.filter((held) => held.channel === channel).length;
  }

  private invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    if (command !== 'ipc_invoke') return new Promise(() => {});
    const request = args?.request as { channel: string; payload?: unknown };
    const hasPayload = Object.prototype.hasOwnProperty.call(request, 'payload');
    this.calls.push({ channel: request.channel, payload: request.payload, hasPayload });
    const script = this.scripts.get(request.channel) ?? 'pending';
    const answer = typeof script === 'function' ? script(request.payload) : script;
    if (answer === 'reject') return Promise.reject(new Error('refused by the shell'));
    if (answer === 'pending') {
      return new Promise((resolve, reject) => {
        this.held.push({ channel: request.channel, resolve, reject });
      });
    }
    return Promise.resolve(answer);
  }
}

export function removeShell(): void {
  delete window.app;
  delete window.__WEVRA_INTERNALS__;
}
