// The remote configuration of this run, as "app:ensureRuntimeConfigReady" delivered it. The
// page reads only a few fields, each checked where it is used.
export type RemoteAppConfig = Readonly<{
  homePageUrl?: unknown;
  discordApplicationId?: unknown;
  affiliatesUrlPrefix?: unknown;
  tagPictureDownloadPrefix?: unknown;
  [field: string]: unknown;
}>;

let runtimeAppConfig: RemoteAppConfig | null = null;

// Filled once by the start-up bootstrap and kept for the page's life.
export function setRuntimeAppConfig(config: RemoteAppConfig): void {
  runtimeAppConfig = config;
}

export function getRuntimeAppConfig(): RemoteAppConfig {
  if (!runtimeAppConfig) throw new Error('[app-config] Runtime app config accessed before it was ready');
  return runtimeAppConfig;
}
