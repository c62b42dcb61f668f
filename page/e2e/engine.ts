// The real engine, started by a test on a port of its own with a private home folder.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const REPO = new URL('../..', import.meta.url).pathname;

export function engineBinary(): string | null {
  for (const preset of ['release', 'debug']) {
    const p = join(REPO, 'build', preset, 'sidecar', 'cmd', 'quorvin', 'quorvin');
    if (existsSync(p)) return p;
  }
  return null;
}

// A missing build skips the tests that need it, with the reason, on a developer's machine. CI
// builds the programs first, so there a missing build fails the tests rather than passing them
// unseen.
const inCI = !['', '0', 'false'].includes(process.env.CI ?? '');

export function skipWithoutBuild(found: string | null, what: string, file: string): boolean {
  if (found || inCI) return false;
  console.warn(`${file}: skipped, ${missing(what)}`);
  return true;
}

export function needBuild(found: string | null, what: string): string {
  if (!found) throw new Error(missing(what));
  return found;
}

function missing(what: string): string {
  return `no ${what} build under build/release or build/debug (cmake --build build/release --target ${what})`;
}

export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address() as { port: number };
      s.close(() => resolve(port));
    });
  });
}

export class RealEngine {
  private child: ChildProcess | null = null;
  readonly home = mkdtempSync(join(tmpdir(), 'parlavox-home-'));
  log = '';

  constructor(
    readonly binary: string,
    readonly port: number,
  ) {}

  async start(debug: boolean, extraEnv: Record<string, string> = {}): Promise<void> {
    const args = ['--port', String(this.port), ...(debug ? ['--debug'] : [])];
    // No display: a screen capture fails the way it does on a machine without one.
    const env: Record<string, string | undefined> = { ...process.env, HOME: this.home, OPENAI_API_KEY: '', ...extraEnv };
    delete env.DISPLAY;
    const child = spawn(this.binary, args, { env, cwd: this.home, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout!.on('data', (d) => (this.log += d));
    child.stderr!.on('data', (d) => (this.log += d));
    this.child = child;
    const end = Date.now() + 10_000;
    while (Date.now() < end) {
      try {
        const res = await fetch(`http://127.0.0.1:${this.port}/health`);
        if (res.ok) return;
      } catch {
        // not listening yet
      }
      if (child.exitCode !== null) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error('engine did not come up:\n' + this.log);
  }

  // The orderly stop of the engine on SIGTERM.
  async stop(): Promise<void> {
    const child = this.child;
    this.child = null;
    if (!child || child.exitCode !== null) return;
    const exited = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 8000);
    await exited;
    clearTimeout(timer);
  }

  async dispose(): Promise<void> {
    await this.stop();
    rmSync(this.home, { recursive: true, force: true });
  }
}
