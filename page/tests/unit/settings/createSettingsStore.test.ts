import { describe, expect, it, vi } from 'vitest';
import type { IpcInvokeResponse } from '../../../src/bridge/createAppBridge';
import type { UserSettings } from '../../../src/config/validateSettingsDefaults';
import { createSettingsStore } from '../../../src/settings/createSettingsStore';
import { flushPromises } from '../fakeShell';
import { settingsRecord } from './settingsRecord';

const base: UserSettings = settingsRecord();

type Deferred<T> = { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void };

function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function ok(data: UserSettings): IpcInvokeResponse {
  return { ok: true, data, error: null };
}

// A store whose every get and set waits until the test answers it.
function harness() {
  const reads: Deferred<IpcInvokeResponse>[] = [];
  const writes: Array<{ patch: unknown; reply: Deferred<IpcInvokeResponse> }> = [];
  const get = vi.fn(() => {
    const reply = deferred<IpcInvokeResponse>();
    reads.push(reply);
    return reply.promise;
  });
  const set = vi.fn((patch: unknown) => {
    const reply = deferred<IpcInvokeResponse>();
    writes.push({ patch, reply });
    return reply.promise;
  });
  const store = createSettingsStore({ get, set });
  const published = vi.fn();
  store.subscribe(published);
  return { store, get, set, reads, writes, published };
}

describe('createSettingsStore', () => {
  it('starts empty, reads on the next turn and publishes a new snapshot', async () => {
    const h = harness();
    const before = h.store.getSnapshot();
    expect(before).toEqual({ settings: null, hasLoaded: false, initialReadThrew: null });

    const read = h.store.refreshSettings();
    expect(h.get).not.toHaveBeenCalled();
    await flushPromises();
    expect(h.get).toHaveBeenCalledTimes(1);
    h.reads[0].resolve(ok(base));

    await expect(read).resolves.toEqual(ok(base));
    expect(h.store.getSnapshot()).toEqual({ settings: base, hasLoaded: true, initialReadThrew: false });
    expect(h.store.getSnapshot()).not.toBe(before);
    expect(before.settings).toBeNull();
    expect(h.published).toHaveBeenCalledTimes(1);
  });

  it('runs one read at a time and shares it', async () => {
    const h = harness();
    const first = h.store.refreshSettings();
    const second = h.store.refreshSettings();
    const third = h.store.getSettings();
    expect(second).toBe(first);
    await flushPromises();
    h.reads[0].resolve(ok(base));
    await Promise.all([first, second, third]);
    expect(h.get).toHaveBeenCalledTimes(1);

    // Once the read has ended, a new refresh asks again.
    const next = h.store.refreshSettings();
    await flushPromises();
    expect(h.get).toHaveBeenCalledTimes(2);
    h.reads[1].resolve(ok({ ...base, theme: 'dark' }));
    await next;
    expect(h.store.getSnapshot().settings?.theme).toBe('dark');
  });

  it('lets a read that began before a completed write lose against it', async () => {
    const h = harness();
    const read = h.store.refreshSettings();
    await flushPromises();

    const written = { ...base, themeColor: 'color3' as const };
    const write = h.store.updateSettings({ themeColor: 'color3' });
    h.writes[0].reply.resolve(ok(written));
    await write;
    expect(h.writes[0].patch).toEqual({ themeColor: 'color3' });

    h.reads[0].resolve(ok({ ...base, themeColor: 'color1' }));
    await expect(read).resolves.toEqual({ ok: true, data: written, error: null });
    expect(h.store.getSnapshot().settings).toBe(written);
    // The write published; the stale read did not.
    expect(h.published).toHaveBeenCalledTimes(1);
  });

  it('lets a read win over a write that failed meanwhile', async () => {
    const h = harness();
    const read = h.store.refreshSettings();
    await flushPromises();
    const refused: IpcInvokeResponse = {
      ok: false,
      data: null,
      error: { code: 'VALIDATION_ERROR', message: 'secureDns must be a string' },
    };
    const write = h.store.updateSettings({ secureDns: '1.1.1.1' });
    h.writes[0].reply.resolve(refused);
    await expect(write).resolves.toBe(refused);

    h.reads[0].resolve(ok(base));
    await expect(read).resolves.toEqual(ok(base));
    expect(h.store.getSnapshot().settings).toBe(base);
  });

  it('marks a rejected first read, rejects, and keeps the mark after later reads', async () => {
    const h = harness();
    const failure = new Error('shell gone');
    const read = h.store.refreshSettings();
    await flushPromises();
    h.reads[0].reject(failure);

    await expect(read).rejects.toBe(failure);
    expect(h.store.getSnapshot()).toEqual({ settings: null, hasLoaded: true, initialReadThrew: true });

    const again = h.store.getSettings();
    await flushPromises();
    h.reads[1].resolve(ok(base));
    await again;
    expect(h.store.getSnapshot()).toEqual({ settings: base, hasLoaded: true, initialReadThrew: true });
  });

  it('publishes the held record for an error envelope and resolves with the envelope', async () => {
    const h = harness();
    const written = h.store.updateSettings({ theme: 'light' });
    h.writes[0].reply.resolve(ok({ ...base, theme: 'light' }));
    await written;
    // A write alone says nothing about reads yet.
    expect(h.store.getSnapshot().initialReadThrew).toBeNull();

    const failed: IpcInvokeResponse = {
      ok: false,
      data: null,
      error: { code: 'APP_STORE_READ_FAILED', message: 'Failed to read app storage' },
    };
    const read = h.store.refreshSettings();
    await flushPromises();
    h.reads[0].resolve(failed);
    await expect(read).resolves.toBe(failed);
    expect(h.store.getSnapshot().settings?.theme).toBe('light');
    expect(h.store.getSnapshot().initialReadThrew).toBe(false);
  });

  it('answers getSettings from a held record without asking', async () => {
    const h = harness();
    const write = h.store.updateSettings({ language: 'ru-RU' });
    const record = { ...base, language: 'ru-RU' as const };
    h.writes[0].reply.resolve(ok(record));
    await write;

    await expect(h.store.getSettings()).resolves.toEqual({ ok: true, data: record, error: null });
    expect(h.get).not.toHaveBeenCalled();
  });

  it('does not publish a rejected read that a completed write overtook', async () => {
    const h = harness();
    const read = h.store.refreshSettings();
    await flushPromises();
    const write = h.store.updateSettings({ autoConnect: true });
    h.writes[0].reply.resolve(ok({ ...base, autoConnect: true }));
    await write;

    h.reads[0].reject(new Error('late failure'));
    await expect(read).rejects.toThrow('late failure');
    expect(h.store.getSnapshot().initialReadThrew).toBeNull();
    expect(h.published).toHaveBeenCalledTimes(1);
  });

  it('sends one update at a time, each after the previous reply, and goes on after a failure', async () => {
    const h = harness();
    const first = h.store.updateSettings({ theme: 'light' });
    const second = h.store.updateSettings({ autoConnect: true });
    const third = h.store.updateSettings({ language: 'ru-RU' });
    await flushPromises();
    expect(h.writes.map((w) => w.patch)).toEqual([{ theme: 'light' }]);

    h.writes[0].reply.reject(new Error('no shell'));
    await expect(first).rejects.toThrow('no shell');
    await flushPromises();
    expect(h.writes.map((w) => w.patch)).toEqual([{ theme: 'light' }, { autoConnect: true }]);

    const afterSecond = { ...base, autoConnect: true };
    h.writes[1].reply.resolve(ok(afterSecond));
    await expect(second).resolves.toEqual(ok(afterSecond));
    await flushPromises();
    expect(h.writes).toHaveLength(3);
    const afterThird = { ...afterSecond, language: 'ru-RU' as const };
    h.writes[2].reply.resolve(ok(afterThird));
    await expect(third).resolves.toEqual(ok(afterThird));
    expect(h.store.getSnapshot().settings).toEqual(afterThird);

    // Idle again: the next update goes out at once.
    void h.store.updateSettings({ theme: 'dark' });
    expect(h.writes).toHaveLength(4);
  });

  it('returns a rejected write to the caller and keeps the old record', async () => {
    const h = harness();
    const write = h.store.updateSettings({ autoConnect: true });
    h.writes[0].reply.reject(new Error('no shell'));
    await expect(write).rejects.toThrow('no shell');
    expect(h.store.getSnapshot().hasLoaded).toBe(false);
    expect(h.published).not.toHaveBeenCalled();
  });
});
