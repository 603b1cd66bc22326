// Replaced at build time by the moment of the build, an ISO 8601 text in UTC.
declare const PAGE_BUILD_TIME: string;
