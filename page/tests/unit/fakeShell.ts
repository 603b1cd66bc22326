import type { ShellEventPluginInternals, ShellInternals } from '../../src/bridge/shellInternals';

type PendingCall = {
  command: string;
  args: Record<string, unknown> | undefined;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
};

// Stands in for the shell's page-side internals; every call waits until the test answers it.
export class FakeShell {
  readonly calls: PendingCall[] = [];
  readonly callbacks = new Map<number, { fn: (message: unknown) => void; once: boolean }>();
  readonly unregistered: Array<[string, number]> = [];
  private nextCallbackId = 1;

  readonly internals: ShellInternals = {
    invoke: (command, args) =>
      new Promise((resolve, reject) => {
        this.calls.push({ command, args, resolve, reject });
      }),
    transformCallback: (fn, once = false) => {
      const id = this.nextCallbackId++;
      this.callbacks.set(id, { fn, once });
      return id;
    },
  };

  readonly eventInternals: ShellEventPluginInternals = {
    unregisterListener: (event, eventId) => {
      this.unregistered.push([event, eventId]);
    },
  };

  callsOf(command: string): PendingCall[] {
    return this.calls.filter((call) => call.command === command);
  }

  lastCall(command: string): PendingCall {
    const calls = this.callsOf(command);
    const call = calls[calls.length - 1];
    if (!call) throw new Error(`no call of ${command}`);
    return call;
  }

  // The ipc_invoke calls of one channel, oldest first.
  channelCalls(channel: string): PendingCall[] {
    return this.callsOf('ipc_invoke').filter(
      (call) => (call.args?.request as { channel?: string } | undefined)?.channel === channel,
    );
  }

  lastChannelCall(channel: string): PendingCall {
    const calls = this.channelCalls(channel);
    const call = calls[calls.length - 1];
    if (!call) throw new Error(`no ipc_invoke of ${channel}`);
    return call;
  }

  deliver(callbackId: number, message: unknown): void {
    this.callbacks.get(callbackId)?.fn(message);
  }
}

// Lets every settled promise run its continuations.
export function flushPromises(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
