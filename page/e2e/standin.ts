// A stand-in for the engine's local interface: the socket at /ws with the engine's greeting and
// origin rule, and the page's HTTP routes with answers a test chooses.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { WebSocket, WebSocketServer } from 'ws';

export interface Answer {
  status: number;
  body?: string;
  type?: string;
  delayMs?: number;
}

export interface Seen {
  method: string;
  url: string;
  body: string;
  origin: string | undefined;
}

const PAGE_ORIGIN = 'http://localhost:1420';

export class StandinEngine {
  seen: Seen[] = [];
  routes: Record<string, Answer> = {};
  private server: Server | null = null;
  private wss = new WebSocketServer({ noServer: true });
  port = 0;

  async start(port = 0): Promise<number> {
    const server = createServer((req, res) => this.serve(req, res));
    server.on('upgrade', (req, socket, head) => {
      const origin = req.headers.origin;
      if (new URL(req.url ?? '/', 'http://x').pathname !== '/ws' || (origin && origin !== PAGE_ORIGIN)) {
        socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
        return;
      }
      this.wss.handleUpgrade(req, socket, head, () => this.broadcast({ type: 'status', text: '● Live' }));
    });
    await new Promise<void>((resolve) => server.listen(port, '127.0.0.1', resolve));
    this.server = server;
    this.port = (server.address() as AddressInfo).port;
    return this.port;
  }

  // Stops listening and drops every page connection, as an engine that died would.
  async stop(): Promise<void> {
    for (const c of this.wss.clients) c.terminate();
    const server = this.server;
    this.server = null;
    if (server) {
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
    }
  }

  get clients(): number {
    return [...this.wss.clients].filter((c) => c.readyState === WebSocket.OPEN).length;
  }

  broadcast(frame: unknown): void {
    const data = JSON.stringify(frame);
    for (const c of this.wss.clients) if (c.readyState === WebSocket.OPEN) c.send(data);
  }

  paths(): string[] {
    return this.seen.map((s) => s.method + ' ' + s.url);
  }

  private serve(req: IncomingMessage, res: ServerResponse) {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      const origin = req.headers.origin;
      if (origin && origin !== PAGE_ORIGIN) {
        res.writeHead(403, { 'Content-Type': 'text/plain; charset=utf-8' }).end('Forbidden\n');
        return;
      }
      res.setHeader('Access-Control-Allow-Origin', '*');
      if (req.method === 'OPTIONS') {
        res.writeHead(204, {
          'Access-Control-Allow-Methods': 'GET, POST, PATCH, DELETE, OPTIONS',
          'Access-Control-Allow-Headers': 'Content-Type',
        });
        res.end();
        return;
      }
      this.seen.push({ method: req.method ?? '', url: req.url ?? '', body: Buffer.concat(chunks).toString(), origin });
      const path = new URL(req.url ?? '/', 'http://x').pathname;
      const answer = this.routes[path] ?? defaultAnswer(path);
      const reply = () => {
        if (answer.status === 204) return res.writeHead(204).end();
        res.writeHead(answer.status, { 'Content-Type': answer.type ?? 'text/plain; charset=utf-8' });
        res.end(answer.body ?? '');
      };
      if (answer.delayMs) setTimeout(reply, answer.delayMs);
      else reply();
    });
  }
}

function defaultAnswer(path: string): Answer {
  switch (path) {
    case '/rag/status':
      return { status: 200, type: 'application/json', body: '{"resume":0,"total":0}' };
    case '/health':
      return { status: 200, body: 'ok\n' };
    case '/reset':
    case '/language':
    case '/response-language':
    case '/ingest':
    case '/recheck':
      return { status: 204 };
    default:
      return { status: 404, body: '404 page not found\n' };
  }
}
